#include "updater/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "runner/lines.hpp"

namespace varnel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the JSON number at the start of `text`, or 0 when none starts there.
std::size_t json_number_length(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    std::size_t j = i + 1;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j == i + 1) return 0;
    i = j;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t digits = j;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j == digits) return 0;
    i = j;
  }
  return i;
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

}  // namespace

bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark);
}

std::optional<std::string> without_overflowing_numbers(std::string_view json) {
  std::optional<std::string> rewritten;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    const std::size_t length = json_number_length(json.substr(i));
    if (length == 0) continue;
    if (overflows_double(json.substr(i, length))) {
      if (!rewritten) rewritten.emplace(json);
      // Every such number is at least five characters long ("1e309"), so "0.0" fits.
      std::string replacement = "0.0";
      replacement.resize(length, ' ');
      rewritten->replace(i, length, replacement);
    }
    i += length - 1;
  }
  return rewritten;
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
