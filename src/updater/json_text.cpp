#include "updater/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/utf8.hpp"
#include "runner/lines.hpp"

namespace varnel {
namespace {

constexpr int kEnd = -1;

enum class Token {
  none,
  true_literal,
  false_literal,
  null_literal,
  string,
  integer,
  floating,
  begin_array,
  begin_object,
  end_array,
  end_object,
  name_separator,
  value_separator,
  fault,  // the text breaks the grammar; the scanner says how
  end_of_input,
  value,  // only as what was expected: any value
};

// How the messages name a token. Names and messages are worded as the JSON library's reader
// words them, so that every message keeps the form it has always had.
const char* token_name(Token token) {
  switch (token) {
    case Token::none:
      return "<uninitialized>";
    case Token::true_literal:
      return "true literal";
    case Token::false_literal:
      return "false literal";
    case Token::null_literal:
      return "null literal";
    case Token::string:
      return "string literal";
    case Token::integer:
    case Token::floating:
      return "number literal";
    case Token::begin_array:
      return "'['";
    case Token::begin_object:
      return "'{'";
    case Token::end_array:
      return "']'";
    case Token::end_object:
      return "'}'";
    case Token::name_separator:
      return "':'";
    case Token::value_separator:
      return "','";
    case Token::fault:
      return "<parse error>";
    case Token::end_of_input:
      return "end of input";
    case Token::value:
      return "'[', '{', or a literal";
  }
  return "unknown token";
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string control_character_problem(int c) {
  static constexpr const char* kNames[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                           "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string code = std::string("00") + kDigits[c >> 4] + kDigits[c & 15];
  std::string text = "invalid string: control character U+" + code + " (" + kNames[c] +
                     ") must be escaped to \\u" + code;
  const char* short_form = c == '\b'   ? "b"
                           : c == '\t' ? "t"
                           : c == '\n' ? "n"
                           : c == '\f' ? "f"
                           : c == '\r' ? "r"
                                       : nullptr;
  if (short_form) text += std::string(" or \\") + short_form;
  return text;
}

// The text between a string token's quotes, checked by the scanner: every escape is whole.
template <class Append>
void decode_string(std::string_view raw, Append&& append) {
  const auto hex4 = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) value = value * 16 + hex_value(raw[i]);
    return value;
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t plain = raw.find('\\', i);
    const std::size_t run_end = plain == std::string_view::npos ? raw.size() : plain;
    if (run_end > i) append(raw.substr(i, run_end - i));
    if (run_end == raw.size()) return;
    i = run_end + 1;
    const char letter = raw[i++];
    char byte = letter;
    switch (letter) {
      case 'b':
        byte = '\b';
        break;
      case 'f':
        byte = '\f';
        break;
      case 'n':
        byte = '\n';
        break;
      case 'r':
        byte = '\r';
        break;
      case 't':
        byte = '\t';
        break;
      case 'u': {
        std::uint32_t code = hex4(i);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
          i += 6;
        }
        char bytes[4];
        std::size_t length = 0;
        if (code < 0x80) {
          bytes[length++] = static_cast<char>(code);
        } else if (code < 0x800) {
          bytes[length++] = static_cast<char>(0xC0 | (code >> 6));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          bytes[length++] = static_cast<char>(0xE0 | (code >> 12));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
          bytes[length++] = static_cast<char>(0xF0 | (code >> 18));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        append(std::string_view(bytes, length));
        continue;
      }
      default:  // '"', '\\' and '/' stand for themselves
        break;
    }
    append(std::string_view(&byte, 1));
  }
}

// Reads the text one byte at a time, counting lines and columns as the JSON library's lexer
// counts them (a byte given back after a number takes its column with it, and a line feed given
// back leaves the column at 0), so that every message places its fault where that lexer would.
// What a message quotes is kept as a place in the text, never as a copy.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Token scan() {
    if (first_) {
      first_ = false;
      if (!skip_partial_byte_order_mark()) {
        return fault("invalid BOM; must be 0xEF 0xBB 0xBF if given");
      }
    }
    do {
      get();
    } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
    switch (current_) {
      case '[':
        return Token::begin_array;
      case ']':
        return Token::end_array;
      case '{':
        return Token::begin_object;
      case '}':
        return Token::end_object;
      case ':':
        return Token::name_separator;
      case ',':
        return Token::value_separator;
      case 't':
        return literal("true", Token::true_literal);
      case 'f':
        return literal("false", Token::false_literal);
      case 'n':
        return literal("null", Token::null_literal);
      case '"':
        return string();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      case kEnd:
        return Token::end_of_input;
      default:  // a NUL byte included: JSON text has no place for one between tokens
        return fault("invalid literal");
    }
  }

  // The last string token, between its quotes.
  std::string_view string_token() const { return string_; }
  // Bytes taken from the text so far: where the record readers place their own errors.
  std::size_t taken() const { return taken_; }
  std::size_t steps() const { return steps_; }
  const std::string& problem() const { return problem_; }
  std::string position() const {
    return "line " + std::to_string(line_ + 1) + ", column " + std::to_string(column_);
  }

  // The text read since the start of the last string or number token (from the start of the
  // text before the first one), control characters written <U+XXXX>. Only so much of a long
  // piece is taken as always holds more characters than reader_message keeps.
  std::string quote() const {
    const std::size_t end = taken_ - (again_ && current_ != kEnd ? 1 : 0);
    constexpr std::size_t kEnough = 4 * (kQuotedInputLimit + 2);
    const std::string_view piece = text_.substr(quote_from_, end - quote_from_).substr(0, kEnough);
    std::string text;
    text.reserve(piece.size());
    for (const char c : piece) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte > 0x1F) {
        text += c;
        continue;
      }
      static constexpr char kDigits[] = "0123456789ABCDEF";
      text += "<U+00";
      text += kDigits[byte >> 4];
      text += kDigits[byte & 15];
      text += '>';
    }
    return text;
  }

 private:
  int get() {
    ++steps_;
    ++column_;
    if (again_) {
      again_ = false;
    } else {
      current_ = taken_ < text_.size() ? static_cast<unsigned char>(text_[taken_++]) : kEnd;
    }
    if (current_ == '\n') {
      ++line_;
      column_ = 0;
    }
    return current_;
  }

  void unget() {
    again_ = true;
    if (column_ > 0) {
      --column_;
    } else if (line_ > 0) {
      --line_;
    }
  }

  // Takes at once the bytes ahead that get() would take one by one without a word: those that
  // `plain` holds, none of them a line feed.
  template <class Plain>
  void take_run(Plain plain) {
    if (again_) return;
    std::size_t end = taken_;
    while (end < text_.size() && plain(static_cast<unsigned char>(text_[end]))) ++end;
    if (end == taken_) return;
    steps_ += end - taken_;
    column_ += end - taken_;
    taken_ = end;
    current_ = static_cast<unsigned char>(text_[end - 1]);
  }

  // The quote starts with the byte just read.
  void start_quote() { quote_from_ = taken_ - 1; }

  Token fault(std::string problem) {
    problem_ = std::move(problem);
    return Token::fault;
  }

  // A whole mark is refused before the reading starts; a lone first byte of one is a fault.
  bool skip_partial_byte_order_mark() {
    if (get() == 0xEF) return get() == 0xBB && get() == 0xBF;
    unget();
    return true;
  }

  Token literal(std::string_view word, Token kind) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (get() != word[i]) return fault("invalid literal");
    }
    return kind;
  }

  // The four hex digits after "\u", or -1 at the first byte that is not one.
  int code_unit() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(get());
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  Token string() {
    start_quote();
    const std::size_t from = taken_;
    constexpr const char* kHexDigits = "invalid string: '\\u' must be followed by 4 hex digits";
    constexpr const char* kLowMissing =
        "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    constexpr const char* kIllFormed = "invalid string: ill-formed UTF-8 byte";
    while (true) {
      take_run([](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; });
      const int c = get();
      if (c == kEnd) return fault("invalid string: missing closing quote");
      if (c == '"') {
        string_ = text_.substr(from, taken_ - 1 - from);
        return Token::string;
      }
      if (c == '\\') {
        switch (get()) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u': {
            const int unit = code_unit();
            if (unit < 0) return fault(kHexDigits);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
              return fault("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              if (get() != '\\' || get() != 'u') return fault(kLowMissing);
              const int low = code_unit();
              if (low < 0) return fault(kHexDigits);
              if (low < 0xDC00 || low > 0xDFFF) return fault(kLowMissing);
            }
            break;
          }
          default:
            return fault("invalid string: forbidden character after backslash");
        }
        continue;
      }
      if (c < 0x20) return fault(control_character_problem(c));
      if (c < 0x80) continue;
      const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(c));
      if (lead.length == 0) return fault(kIllFormed);
      const int second = get();
      if (second < lead.low || second > lead.high) return fault(kIllFormed);
      for (std::size_t k = 2; k < lead.length; ++k) {
        const int next = get();
        if (next < 0x80 || next > 0xBF) return fault(kIllFormed);
      }
    }
  }

  Token number() {
    start_quote();
    const std::size_t from = taken_ - 1;
    bool whole = true;  // no fraction, no exponent
    const auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
    const auto digits = [&] {
      take_run(is_digit);
      return get();
    };
    int c = current_;
    if (c == '-') {
      c = get();
      if (!is_digit(c)) return fault("invalid number; expected digit after '-'");
    }
    // A leading zero stands alone: what follows it is the next token.
    if (c == '0') {
      c = get();
    } else {
      c = digits();
    }
    if (c == '.') {
      whole = false;
      if (!is_digit(get())) return fault("invalid number; expected digit after '.'");
      c = digits();
    }
    if (c == 'e' || c == 'E') {
      whole = false;
      c = get();
      if (c == '+' || c == '-') {
        if (!is_digit(get())) return fault("invalid number; expected digit after exponent sign");
      } else if (!is_digit(c)) {
        return fault("invalid number; expected '+', '-', or digit after exponent");
      }
      c = digits();
    }
    const std::size_t end = taken_ - (c == kEnd ? 0 : 1);
    unget();
    return whole && fits_an_integer(text_.substr(from, end - from)) ? Token::integer
                                                                    : Token::floating;
  }

  // Whether a number without fraction or exponent is held by a 64-bit integer: signed when it is
  // negative, else unsigned. Any other number is a floating-point one, however large.
  static bool fits_an_integer(std::string_view digits) {
    if (digits.size() > 20) return false;
    const char* first = digits.data();
    const char* last = first + digits.size();
    if (*first == '-') {
      std::int64_t value = 0;
      return std::from_chars(first, last, value).ec == std::errc();
    }
    std::uint64_t value = 0;
    return std::from_chars(first, last, value).ec == std::errc();
  }

  std::string_view text_;
  bool first_ = true;
  std::size_t taken_ = 0;
  int current_ = kEnd;
  bool again_ = false;  // the current byte is read again by the next get()
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::size_t quote_from_ = 0;
  std::size_t steps_ = 0;
  std::string_view string_;
  std::string problem_;
};

JsonKind kind_of(Token token) {
  switch (token) {
    case Token::true_literal:
      return JsonKind::true_literal;
    case Token::false_literal:
      return JsonKind::false_literal;
    case Token::integer:
      return JsonKind::integer;
    case Token::floating:
      return JsonKind::floating;
    case Token::string:
      return JsonKind::string;
    case Token::begin_object:
      return JsonKind::object;
    case Token::begin_array:
      return JsonKind::array;
    default:
      return JsonKind::null;
  }
}

// One reading: the grammar of JSON text over the scanner's tokens, and its messages in the JSON
// library's wording.
class Reading {
 public:
  Reading(std::string_view text, JsonEvents& events)
      : scanner_(text), text_(text), events_(events) {}

  Result<void> run() {
    token_ = scanner_.scan();
    bool closed = false;  // a container has just been closed: its parent decides what comes next
    while (true) {
      if (!closed) {
        switch (token_) {
          case Token::begin_object:
            if (!event(events_.value(JsonKind::object, nullptr))) return failure_;
            if (next() == Token::end_object) {
              if (!event(events_.end(JsonKind::object))) return failure_;
              break;
            }
            if (!member()) return failure_;
            open_.push_back(false);
            next();
            continue;
          case Token::begin_array:
            if (!event(events_.value(JsonKind::array, nullptr))) return failure_;
            if (next() == Token::end_array) {
              if (!event(events_.end(JsonKind::array))) return failure_;
              break;
            }
            open_.push_back(true);
            continue;
          case Token::true_literal:
          case Token::false_literal:
          case Token::null_literal:
          case Token::integer:
          case Token::floating:
            if (!event(events_.value(kind_of(token_), nullptr))) return failure_;
            break;
          case Token::string: {
            const JsonString string(scanner_.string_token());
            if (!event(events_.value(JsonKind::string, &string))) return failure_;
            break;
          }
          case Token::fault:
            return syntax_error(Token::none, "value");
          default:
            return syntax_error(Token::value, "value");
        }
      }
      closed = false;
      if (open_.empty()) break;
      const bool array = open_.back();
      if (next() == Token::value_separator) {
        if (!array) {
          next();
          if (!member()) return failure_;
        }
        next();
        continue;
      }
      if (token_ != (array ? Token::end_array : Token::end_object)) {
        return syntax_error(array ? Token::end_array : Token::end_object,
                            array ? "array" : "object");
      }
      if (!event(events_.end(array ? JsonKind::array : JsonKind::object))) return failure_;
      open_.pop_back();
      closed = true;
    }
    if (next() != Token::end_of_input) return syntax_error(Token::end_of_input, "value");
    return {};
  }

  std::size_t steps() const { return scanner_.steps(); }

 private:
  Token next() { return token_ = scanner_.scan(); }

  // A member's name at the current token, and the separator after it.
  bool member() {
    if (token_ != Token::string) {
      failure_ = syntax_error(Token::string, "object key");
      return false;
    }
    if (!event(events_.key(JsonString(scanner_.string_token())))) return false;
    if (next() != Token::name_separator) {
      failure_ = syntax_error(Token::name_separator, "object separator");
      return false;
    }
    return true;
  }

  bool event(std::optional<std::string> refusal) {
    if (!refusal) return true;
    failure_ = fail(*refusal + " at " + position_text(text_, scanner_.taken()));
    return false;
  }

  Failure syntax_error(Token expected, const char* context) {
    std::string message =
        "parse error at " + scanner_.position() + ": syntax error while parsing " + context + " - ";
    if (token_ == Token::fault) {
      message += scanner_.problem() + "; last read: '" + scanner_.quote() + "'";
    } else {
      message += std::string("unexpected ") + token_name(token_);
    }
    if (expected != Token::none) message += std::string("; expected ") + token_name(expected);
    return fail(reader_message(message));
  }

  Scanner scanner_;
  std::string_view text_;
  JsonEvents& events_;
  Token token_ = Token::none;
  std::vector<bool> open_;  // per open container, whether it is an array
  Failure failure_;
};

}  // namespace

bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark);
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

std::string JsonString::text() const {
  std::string text;
  text.reserve(raw_.size());
  decode_string(raw_, [&](std::string_view piece) { text.append(piece); });
  return text;
}

bool JsonString::is(std::string_view other) const {
  if (raw_.find('\\') == std::string_view::npos) return raw_ == other;
  // An escape takes at most six bytes for each byte it stands for.
  if (raw_.size() > 6 * other.size()) return false;
  return text() == other;
}

Result<void> read_json(std::string_view text, JsonEvents& events, std::size_t* work) {
  if (starts_with_byte_order_mark(text)) {
    if (work) *work = 0;
    return fail("byte-order mark at line 1, column 1, expected a JSON value");
  }
  Reading reading(text, events);
  auto result = reading.run();
  if (work) *work = reading.steps();
  return result;
}

}  // namespace varnel
