#pragma once
// The strict JSON reader behind the manifest, pending.json and runner status lines, and the small
// text helpers shared with every text that reaches a dialog.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace varnel {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// JSON text does not allow a byte-order mark at its start; the reader refuses one there.
bool starts_with_byte_order_mark(std::string_view text);

// "line L, column C" for a reader that has taken `read` bytes of the text: the column is the
// number of bytes read since the last line feed.
std::string position_text(std::string_view text, std::size_t read);

// At most `limit` characters of the text, as valid UTF-8 (each ill-formed sequence one U+FFFD),
// with "…" in place of whatever was cut.
std::string shortened(std::string_view text, std::size_t limit);

// How much of the input a reader's error quotes.
inline constexpr std::size_t kQuotedInputLimit = 60;

// A reader's message, with the piece of input it quotes ("last read: '…'") cut to
// kQuotedInputLimit characters and the whole made valid UTF-8.
std::string reader_message(std::string_view message);

// What a value is, as the record readers tell values apart. An object or an array is announced
// at its opening bracket.
enum class JsonKind { null, true_literal, false_literal, integer, floating, string, object, array };

// A string token of the document, already checked: a view of the bytes between its quotes.
// It views the document, so a record reader may keep it until the reading has ended and decode
// only what a document that reads whole holds.
class JsonString {
 public:
  JsonString() = default;
  explicit JsonString(std::string_view raw) : raw_(raw) {}
  // The text with its escapes decoded.
  std::string text() const;
  // Whether the decoded text is `other`, without decoding a long token.
  bool is(std::string_view other) const;

 private:
  std::string_view raw_;
};

// A record reader fed by read_json. Each event returns what is wrong with the document at that
// place (the reading stops there), or nothing to read on.
class JsonEvents {
 public:
  // A scalar, or the opening of an object or an array; `string` is given for a string.
  virtual std::optional<std::string> value(JsonKind kind, const JsonString* string) = 0;
  virtual std::optional<std::string> key(const JsonString& name) = 0;
  // The closing of an object or an array.
  virtual std::optional<std::string> end(JsonKind container) = 0;

 protected:
  ~JsonEvents() = default;
};

// Reads one JSON document (RFC 8259, strict UTF-8, any depth) in one pass over the text and hands
// its values to `events`. A number of any size is a number. An error names the line and column
// where the reading stood and, for a fault in the text, quotes the text read since the start of
// the last string or number token (control characters as <U+XXXX>), cut to kQuotedInputLimit
// characters; nothing longer than the quote is ever copied. `work`, when given, receives how many
// character steps the reading took.
Result<void> read_json(std::string_view text, JsonEvents& events, std::size_t* work = nullptr);

}  // namespace varnel
