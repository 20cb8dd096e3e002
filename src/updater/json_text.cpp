#include "updater/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "platform/utf8.hpp"
#include "runner/lines.hpp"

namespace varnel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_json_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the JSON reader's lexer ends a number token that starts at `at`: as far as the number's
// grammar goes. `valid` is false when the grammar breaks off (a lone "-", "1.", "1e").
struct NumberToken {
  std::size_t end = 0;
  bool valid = false;
};

NumberToken scan_number(std::string_view text, std::size_t at) {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return {i, false};
  if (text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return {i, false};
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return {i, false};
  }
  return {i, true};
}

// Whether a JSON number is too large in magnitude for a double. A number too small for one
// reads as zero, as the JSON reader takes it, and is no concern here.
bool overflows_double(std::string_view number) {
  double value = 0;
  const char* first = number.data();
  if (*first == '-') ++first;
  const auto [end, error] = std::from_chars(first, number.data() + number.size(), value);
  (void)end;
  if (error != std::errc::result_out_of_range) return false;
  // Out of range either way: large when the first significant digit stands at or above the
  // units once the exponent is applied.
  long long exponent = 0;
  const auto e = number.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // An exponent too long to hold is as large as any: clamp it.
    for (char c : digits) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > 1'000'000'000) break;
    }
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = number.substr(0, e);
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  long long magnitude = 0;  // decimal position of the first significant digit, units = 0
  const auto first_whole = whole.find_first_of("123456789");
  if (first_whole != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - first_whole) - 1;
  } else if (point != std::string_view::npos) {
    const auto first_fraction = mantissa.find_first_of("123456789", point + 1);
    if (first_fraction == std::string_view::npos) return false;
    magnitude = -static_cast<long long>(first_fraction - point);
  }
  return magnitude + exponent >= 0;
}

// The end of the string token whose opening quote is at `at`: past its closing quote, or the
// end of the text. An escape always takes the character after the backslash with it.
std::size_t string_end(std::string_view text, std::size_t at, std::size_t& steps) {
  std::size_t i = at + 1;
  while (i < text.size()) {
    ++steps;
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i++] == '"') {
      return i;
    }
  }
  return text.size();
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : 16;
    if (digit == 16) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// The length of a piece of string content at `at` that the JSON reader takes the same way
// whatever stands around it (a plain character, a simple escape, an escape of a character or of
// a surrogate pair, a well-formed UTF-8 sequence), or 0 for anything else.
std::size_t plain_string_piece(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned c = byte(at);
  if (c == '\\') {
    switch (byte(at + 1)) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return 2;
      case 'u': {
        const auto first = hex4(text, at + 2);
        if (!first) return 0;
        if (*first < 0xD800 || *first > 0xDFFF) return 6;
        if (*first >= 0xDC00 || byte(at + 6) != '\\' || byte(at + 7) != 'u') return 0;
        const auto second = hex4(text, at + 8);
        return second && *second >= 0xDC00 && *second <= 0xDFFF ? 12 : 0;
      }
      default:
        return 0;
    }
  }
  if (c >= 0x20 && c <= 0x7F) return c == '"' ? 0 : 1;
  const auto [length, low, high] = utf8_lead(static_cast<unsigned char>(c));
  if (length == 0) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(at + k) < 0x80 || byte(at + k) > 0xBF) return 0;
  }
  return length;
}

// What the reader may refuse inside a string, taken as one piece: an escape with its letter (and
// its four digits after "\\u"), else one byte.
std::size_t other_string_piece(std::string_view text, std::size_t at) {
  if (text[at] != '\\') return 1;
  if (at + 1 < text.size() && text[at + 1] == 'u' && hex4(text, at + 2)) return 6;
  return std::min<std::size_t>(2, text.size() - at);
}

// Enough of a token to quote kQuotedInputLimit characters of it and see that it goes on.
constexpr std::size_t kKeptBytes = 4 * (kQuotedInputLimit + 1);
// Shorter pieces are not worth a second reading.
constexpr std::size_t kShortestCut = 64;

}  // namespace

bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark);
}

std::optional<std::string> without_overflowing_numbers(std::string_view json, std::size_t* work) {
  std::optional<std::string> rewritten;
  std::size_t steps = 0;
  // Whether a value may start here: at the start, or after `[`, `,` or `:`.
  bool value_may_start = true;
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    ++steps;
    if (c == '"') {
      i = string_end(json, i, steps);
      value_may_start = false;
    } else if (is_json_white_space(c)) {
      ++i;
    } else if (c == '-' || is_digit(c)) {
      const NumberToken number = scan_number(json, i);
      steps += number.end - i;
      const std::string_view token = json.substr(i, number.end - i);
      if (value_may_start && number.valid) steps += token.size();  // the range check reads it
      if (value_may_start && number.valid && overflows_double(token)) {
        if (!rewritten) rewritten.emplace(json);
        // Every such number is at least five characters long ("1e309"). A zero with an exponent
        // takes nothing after it into the token, as the number it stands for did not.
        std::string zero = "0e";
        zero.resize(token.size(), '0');
        rewritten->replace(i, token.size(), zero);
      }
      i = number.end;
      value_may_start = false;
    } else {
      value_may_start = c == '[' || c == ',' || c == ':';
      ++i;
    }
  }
  if (work) *work = steps;
  return rewritten;
}

bool inside_string(std::string_view json, std::size_t at) {
  std::size_t steps = 0;
  for (std::size_t i = 0; i < at && i < json.size();) {
    if (json[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t end = string_end(json, i, steps);
    if (at < end) return true;
    i = end;
  }
  return false;
}

std::string position_text(std::string_view text, std::size_t read) {
  const std::string_view seen = text.substr(0, read);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t at = seen.find('\n'); at != std::string_view::npos;
       at = seen.find('\n', at + 1)) {
    ++line;
    line_start = at + 1;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(read - line_start);
}

JsonCuts::JsonCuts(std::string_view json) {
  const auto cut = [this](std::size_t from, std::size_t to) {
    if (to > from && to - from >= kShortestCut) cuts_.push_back({from, to - from});
  };
  std::size_t i = 0;
  while (i < json.size()) {
    if (is_json_white_space(json[i])) {
      const std::size_t start = i;
      while (i < json.size() && is_json_white_space(json[i])) ++i;
      cut(start + kKeptBytes, i);
    } else if (json[i] != '"') {
      ++i;
    } else {
      const std::size_t open = i++;
      while (i < json.size() && json[i] != '"') {
        std::size_t piece = plain_string_piece(json, i);
        if (piece == 0) {
          i += other_string_piece(json, i);
          continue;
        }
        // A run of plain pieces: its first piece and the token's first bytes stay, and the rest
        // of it goes, up to what ends the run.
        i += piece;
        std::size_t keep = i;
        while (i < json.size() && (piece = plain_string_piece(json, i)) != 0) {
          if (keep < open + kKeptBytes) keep = i + piece;
          i += piece;
        }
        cut(keep, i);
      }
      if (i < json.size()) ++i;
    }
  }
}

std::string JsonCuts::apply(std::string_view json) const {
  std::string text;
  std::size_t from = 0;
  for (const Cut& cut : cuts_) {
    text.append(json.substr(from, cut.at - from));
    from = cut.at + cut.length;
  }
  text.append(json.substr(from));
  return text;
}

std::size_t JsonCuts::document_offset(std::size_t offset) const {
  std::size_t removed = 0;
  for (const Cut& cut : cuts_) {
    // Read past the place of the cut: the piece was passed over too.
    if (offset <= cut.at - removed) break;
    removed += cut.length;
  }
  return offset + removed;
}

std::string shortened(std::string_view text, std::size_t limit) {
  // A character takes at most four bytes: this many bytes always hold more than `limit` of them,
  // so a long text is never decoded whole.
  const std::size_t enough = 4 * (limit + 1);
  std::string valid = decode_utf8_lossy(text.substr(0, enough));
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
    if (characters == limit) {
      valid.resize(i);
      valid += "…";
      return valid;
    }
    ++characters;
  }
  return valid;
}

std::string reader_message(std::string_view message) {
  constexpr std::string_view kQuote = "last read: '";
  const auto at = message.find(kQuote);
  if (at == std::string_view::npos) return shortened(message, 4 * kQuotedInputLimit);
  std::string_view quoted = message.substr(at + kQuote.size());
  if (quoted.ends_with('\'')) quoted.remove_suffix(1);
  return shortened(message.substr(0, at + kQuote.size()), 4 * kQuotedInputLimit) +
         shortened(quoted, kQuotedInputLimit) + "'";
}

}  // namespace varnel
