#pragma once
// Small helpers shared by the strict JSON record readers and by every text that reaches a dialog.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The JSON reader skips a byte-order mark at the very start of its input; JSON text does not
// allow one there, so the record readers refuse it before the reader sees it.
bool starts_with_byte_order_mark(std::string_view text);

// The document with every number that is valid JSON but beyond the range of a double (1e400)
// written as a zero of the same length (0e000…), so that lines, columns and the tokens after it
// stay as they were; nothing when the document holds no such number. The JSON reader would
// otherwise stop at such a number, though the document is well-formed and the number may sit in a
// skipped member. Only a number token that stands where a value may start (at the start, or after
// `[`,
// `,` or `:`, JSON white space allowed between) is rewritten; a run of digits glued to what
// comes before it ("5-1e400", "--1e400") is left for the reader to refuse. One pass from left to
// right; `work`, when given, receives how many character steps it took.
std::optional<std::string> without_overflowing_numbers(std::string_view json,
                                                       std::size_t* work = nullptr);

// Whether the byte at `at` stands inside a string token, as the JSON reader reads the text up to
// there.
bool inside_string(std::string_view json, std::size_t at);

// "line L, column C" for a reader that has taken `read` bytes of the text, counted the way the
// JSON reader counts them: the column is the number of bytes read since the last line feed.
std::string position_text(std::string_view text, std::size_t read);

// At most `limit` characters of the text, as valid UTF-8 (each ill-formed sequence one U+FFFD),
// with "…" in place of whatever was cut.
std::string shortened(std::string_view text, std::size_t limit);

// How much of the input a reader's error quotes.
inline constexpr std::size_t kQuotedInputLimit = 60;

// A JSON reader's message, with the piece of input it quotes ("last read: '…'") cut to
// kQuotedInputLimit characters and the whole made valid UTF-8.
std::string reader_message(std::string_view message);

// The JSON reader copies the whole token it stopped at into its error, however long: an
// unterminated string of megabytes is copied several times before the message is cut to what
// it quotes. These cuts take out of a document what the reader passes over without looking:
// the middle of long strings (plain characters, simple escapes, well-formed UTF-8) and of long
// runs of white space between tokens, keeping the start of each such run, which is all that is
// ever quoted, and the first piece of a run inside a string, so that every escape or byte the
// reader refuses meets the same neighbours. Read with the cuts, a document gets the same
// verdict and the same message once positions are mapped back; only the values of long strings
// are shorter, so an accepted document is read again whole.
class JsonCuts {
 public:
  explicit JsonCuts(std::string_view json);

  bool empty() const { return cuts_.empty(); }
  // The text without the cut pieces; `json` is the document or a rewrite of the same length.
  std::string apply(std::string_view json) const;
  // An offset in the cut text (a count of bytes read) as an offset in the document.
  std::size_t document_offset(std::size_t offset) const;

 private:
  struct Cut {
    std::size_t at = 0;  // in the document
    std::size_t length = 0;
  };
  std::vector<Cut> cuts_;
};

}  // namespace varnel
