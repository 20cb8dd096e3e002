#pragma once
// Small helpers shared by the strict JSON record readers and by every text that reaches a dialog.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The JSON reader skips a byte-order mark at the very start of its input; JSON text does not
// allow one there, so the record readers refuse it before the reader sees it.
bool starts_with_byte_order_mark(std::string_view text);

// The document with every number that is valid JSON but beyond the range of a double (1e400)
// written as 0.0 padded with blanks, so that lines and columns stay where they were; nothing
// when the document holds no such number. The JSON reader would otherwise stop at such a
// number, though the document is well-formed and the number may sit in a skipped member.
std::optional<std::string> without_overflowing_numbers(std::string_view json);

// At most `limit` characters of the text, as valid UTF-8 (each ill-formed sequence one U+FFFD),
// with "…" in place of whatever was cut.
std::string shortened(std::string_view text, std::size_t limit);

// How much of the input a reader's error quotes.
inline constexpr std::size_t kQuotedInputLimit = 60;

// A JSON reader's message, with the piece of input it quotes ("last read: '…'") cut to
// kQuotedInputLimit characters and the whole made valid UTF-8.
std::string reader_message(std::string_view message);

}  // namespace varnel
