#pragma once
// Pieces shared by the address parser and the host parser; not part of the interface.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::url::detail {

// Which bytes a component writes as %XX. Bytes from 0x80 up are always encoded: they only occur
// inside multi-byte UTF-8 sequences, and encoding every byte of a code point is the same as
// encoding the code point.
enum class EncodeSet : std::uint8_t {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo
};

struct EncodeTable {
  std::array<std::array<bool, 256>, 6> encode{};
  constexpr EncodeTable() {
    auto& c0 = encode[static_cast<int>(EncodeSet::kC0Control)];
    for (int b = 0; b < 256; ++b) c0[b] = b < 0x20 || b > 0x7e;
    auto add = [](std::array<bool, 256>& set, std::string_view chars) {
      for (char ch : chars) set[static_cast<unsigned char>(ch)] = true;
    };
    auto& fragment = encode[static_cast<int>(EncodeSet::kFragment)];
    fragment = c0;
    add(fragment, " \"<>`");
    auto& query = encode[static_cast<int>(EncodeSet::kQuery)];
    query = c0;
    add(query, " \"#<>");
    auto& special_query = encode[static_cast<int>(EncodeSet::kSpecialQuery)];
    special_query = query;
    add(special_query, "'");
    auto& path = encode[static_cast<int>(EncodeSet::kPath)];
    path = query;
    add(path, "?^`{}");
    auto& userinfo = encode[static_cast<int>(EncodeSet::kUserinfo)];
    userinfo = path;
    add(userinfo, "/:;=@[\\]|");
  }
};
inline constexpr EncodeTable kEncodeTable{};

inline void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (kEncodeTable.encode[static_cast<int>(set)][byte]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
    out.append(escaped, 3);
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(std::string_view chars) {
  ByteSet set{};
  for (char ch : chars) set[static_cast<unsigned char>(ch)] = true;
  return set;
}

// Appends in[p..] to `out`, encoding what `set` says, up to the first byte in `stop`; returns
// where it stopped. Runs of bytes that need no escaping are copied in one go.
inline std::size_t append_encoded_until(std::string& out, std::string_view in, std::size_t p,
                                        const ByteSet& stop, EncodeSet set) {
  const auto& encode = kEncodeTable.encode[static_cast<int>(set)];
  const std::size_t n = in.size();
  while (p < n) {
    std::size_t run = p;
    while (run < n && !stop[static_cast<unsigned char>(in[run])] &&
           !encode[static_cast<unsigned char>(in[run])]) {
      ++run;
    }
    out.append(in.data() + p, run - p);
    p = run;
    if (p >= n || stop[static_cast<unsigned char>(in[p])]) break;
    append_encoded(out, static_cast<unsigned char>(in[p]), set);
    ++p;
  }
  return p;
}

inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr ByteSet kNoStop{};
  append_encoded_until(out, text, 0, kNoStop, set);
}

constexpr bool is_ascii_alpha(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}
constexpr int hex_value(char c) {
  return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Index of the first byte where `text` stops being well-formed UTF-8, or text.size().
std::size_t first_invalid_utf8(std::string_view text);
// Appends `text` with every maximal ill-formed subsequence replaced by U+FFFD.
void append_utf8_repaired(std::string& out, std::string_view text);

// Host parsing. `out` receives the serialized host ("example.com", "1.2.3.4", "[::1]"); on
// failure the result is the error text and `out` is unspecified.
// Returns nullptr on success.
const char* parse_host(std::string_view input, bool not_special, std::string& out);

}  // namespace varnel::url::detail
