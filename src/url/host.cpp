// Hosts: domains (through IDNA), IPv4 in all the number forms browsers accept, IPv6, and the
// opaque hosts of non-special schemes.

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/internal.hpp"
#include "url/url.hpp"

namespace varnel::url {
namespace detail {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is ill-formed; `bad` gets
// the length of the maximal ill-formed prefix (at least 1) so a decoder can replace it with one
// U+FFFD.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lower = 0x80, upper = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lower = 0xa0;
    if (b0 == 0xed) upper = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lower = 0x90;
    if (b0 == 0xf4) upper = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < lower || b > upper) {
      bad = k;
      return 0;
    }
    lower = 0x80;
    upper = 0xbf;
  }
  return need + 1;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, i, bad);
    if (len == 0) return i;
    i += len;
  }
  return text.size();
}

void append_utf8_repaired(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, i, bad);
    if (len != 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
}

namespace {

constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";
constexpr const char* kEmptyHost = "empty host";

// Characters no host may contain, and the further ones a domain may not.
constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One dotted part of an IPv4 address: decimal, 0x-hex or 0-octal. Values past 2^32 saturate,
// which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] | 0x20) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix != 16 && c >= '0' && c < '0' + radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > 0xffffffffull) value = 0x100000000ull;
  }
  return value;
}

// Whether the host's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
    if (host.empty()) return false;
  }
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

const char* parse_ipv4(std::string_view host, std::string& out) {
  // On failure `out` is left as it was.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    if (count == 4) return kInvalidIpv4;
    const auto number = parse_ipv4_number(host.substr(0, dot));
    if (!number) return kInvalidIpv4;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return kInvalidIpv4;
  }
  if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return kInvalidIpv4;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  // `host` may view `out`: everything is read by now.
  char text[16];
  char* end = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (address >> shift) & 0xff;
    if (byte >= 100) *end++ = static_cast<char>('0' + byte / 100);
    if (byte >= 10) *end++ = static_cast<char>('0' + byte / 10 % 10);
    *end++ = static_cast<char>('0' + byte % 10);
    if (shift != 0) *end++ = '.';
  }
  out.assign(text, end);
  return nullptr;
}

const char* parse_ipv6(std::string_view in, std::string& out) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return kInvalidIpv6;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return kInvalidIpv6;
    if (at(p) == ':') {
      if (compress != -1) return kInvalidIpv6;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Dotted IPv4 in the last 32 bits, as in "::ffff:1.2.3.4".
      if (length == 0) return kInvalidIpv6;
      p -= length;
      if (piece > 6) return kInvalidIpv6;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return kInvalidIpv6;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return kInvalidIpv6;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int digit = at(p) - '0';
          if (part == -1) {
            part = digit;
          } else if (part == 0) {
            return kInvalidIpv6;
          } else {
            part = part * 10 + digit;
          }
          if (part > 255) return kInvalidIpv6;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return kInvalidIpv6;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return kInvalidIpv6;
    } else if (at(p) != -1) {
      return kInvalidIpv6;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return kInvalidIpv6;
  }

  // Serialize: lowercase hex, the first longest run of two or more zero pieces as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  out.push_back('[');
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.push_back(':');
      if (i == 0) out.push_back(':');
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 15;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return nullptr;
}

void percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Whether a label of an ASCII domain starts with "xn--": such labels hold Punycode, which must
// decode to a valid label, so they cannot take the ASCII shortcut.
bool has_ace_label(std::string_view domain) {
  std::size_t from = 0;
  while (true) {
    if (starts_with_ace_prefix(domain.substr(from))) return true;
    const std::size_t dot = domain.find('.', from);
    if (dot == std::string_view::npos) return false;
    from = dot + 1;
  }
}

// UTS #46 as browsers apply it: nontransitional, with the Bidi and joiner rules, and neither the
// hyphen rules nor (unless strict) DNS lengths. ICU has no switch for the latter two, so their
// errors are ignored instead. Strict adds the STD3 ASCII rules and keeps the length errors.
constexpr std::uint32_t kUts46Options =
    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One converter per mode for the whole process: they are immutable once opened and safe to share
// between threads. They are never closed, so a conversion running while the process exits still
// has them.
const UIDNA* uts46(bool be_strict) {
  static const auto open = [](std::uint32_t options) -> const UIDNA* {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) {
      uidna_close(idna);
      return nullptr;
    }
    return idna;
  };
  static const UIDNA* const lenient = open(kUts46Options);
  static const UIDNA* const strict = open(kUts46Options | UIDNA_USE_STD3_RULES);
  return be_strict ? strict : lenient;
}

// Without the hyphen rules a decoded label could itself start with "xn--" (from
// "xn--xn--...") and read differently on a second pass; UTS #46 rejects those.
bool decodes_to_ace_label(const UIDNA* idna, const std::string& ascii) {
  std::string unicode(ascii.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<int32_t>(ascii.size()),
                              unicode.data(), static_cast<int32_t>(unicode.size()), &info, &status);
  if (U_FAILURE(status)) return true;
  unicode.resize(static_cast<std::size_t>(length));
  return has_ace_label(unicode);
}

// The domain through UTS #46 into `result`; false when it is not a valid name.
bool uts46_to_ascii(std::string_view domain, bool be_strict, std::string& result) {
  const UIDNA* idna = uts46(be_strict);
  // ICU counts in int32_t; no real domain comes near that.
  constexpr std::size_t kMaxInput = 1u << 24;
  if (idna == nullptr || domain.size() > kMaxInput) return false;
  // Mapping and Punycode can lengthen the name; one retry with the size ICU asks for.
  result.resize(domain.size() * 2 + 32);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  auto convert = [&] {
    return uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                  result.data(), static_cast<int32_t>(result.size()), &info,
                                  &status);
  };
  int32_t length = convert();
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    result.resize(static_cast<std::size_t>(length));
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = convert();
  }
  if (U_FAILURE(status)) return false;
  result.resize(static_cast<std::size_t>(length));
  std::uint32_t ignored = kHyphenErrors;
  if (!be_strict) ignored |= kLengthErrors;
  if ((info.errors & ~ignored) != 0) return false;
  if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && decodes_to_ace_label(idna, result)) {
    return false;
  }
  return true;
}

}  // namespace

const char* to_ascii(std::string_view domain, bool be_strict, std::string& result) {
  result.clear();
  if (is_ascii(domain) && !has_ace_label(domain)) {
    // For such names UTS #46 only lowercases; the checks below still apply.
    result.reserve(domain.size());
    for (char c : domain) result.push_back(ascii_lower(c));
  } else if (!uts46_to_ascii(domain, be_strict, result)) {
    return kInvalidIdn;
  }
  if (be_strict) {
    std::string_view rest = result;
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 253) return kInvalidIdn;
    std::size_t label_length = 0;
    for (char c : rest) {
      if (c == '.') {
        if (label_length == 0) return kInvalidIdn;
        label_length = 0;
        continue;
      }
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return kInvalidIdn;
      if (++label_length > 63) return kInvalidIdn;
    }
    if (label_length == 0) return kInvalidIdn;
  }
  for (char c : result) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return kInvalidDomainCharacter;
  }
  if (result.empty()) return kEmptyHost;
  return nullptr;
}

const char* parse_host(std::string_view input, bool not_special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return kInvalidIpv6;
    return parse_ipv6(input.substr(1, input.size() - 2), out);
  }
  if (not_special) {
    for (char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return "invalid host character";
    }
    out.clear();
    append_encoded(out, input, EncodeSet::kC0Control);
    return nullptr;
  }
  // Fast path: nothing to decode, and an ASCII domain without Punycode labels only needs
  // lowercasing (see to_ascii).
  bool plain = true;
  for (char c : input) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || c == '%') {
      plain = false;
      break;
    }
  }
  if (plain && has_ace_label(input)) plain = false;
  if (plain) {
    out.assign(input);
    for (char& c : out) {
      if (is_forbidden_domain(static_cast<unsigned char>(c))) return kInvalidDomainCharacter;
      c = ascii_lower(c);
    }
    if (out.empty()) return kEmptyHost;
  } else {
    std::string decoded;
    percent_decode(input, decoded);
    std::string repaired;
    std::string_view domain = decoded;
    if (first_invalid_utf8(decoded) != decoded.size()) {
      append_utf8_repaired(repaired, decoded);
      domain = repaired;
    }
    if (const char* why = to_ascii(domain, false, out)) return why;
  }
  if (ends_in_a_number(out)) return parse_ipv4(out, out);
  return nullptr;
}

}  // namespace detail

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string out;
  if (detail::to_ascii(domain, be_strict, out) != nullptr) return std::nullopt;
  return out;
}

}  // namespace varnel::url
