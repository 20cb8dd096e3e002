#include "runner/lines.hpp"

#include <cstdint>
#include <cstring>

#include "platform/utf8.hpp"
#include "updater/json_text.hpp"

namespace varnel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The record's rules over the values of a status line, so that a repeated field can be refused
// and the values of other members skipped without building them.
class StatusLineReader final : public JsonEvents {
 public:
  std::optional<std::string> value(JsonKind kind, const JsonString* string) override {
    const bool container = kind == JsonKind::object || kind == JsonKind::array;
    if (depth_ == 0) {
      if (!container) return kRefused;  // the whole text must be an object or an array
      shape_ = kind;
    } else if (depth_ == 1 && !take(kind, string)) {
      return kRefused;
    }
    if (container) ++depth_;
    return std::nullopt;
  }

  std::optional<std::string> key(const JsonString& name) override {
    if (depth_ != 1) return std::nullopt;
    if (name.is("state")) {
      if (seen_state_) return kRefused;
      seen_state_ = true;
      field_ = Field::state;
    } else if (name.is("code")) {
      if (seen_code_) return kRefused;
      seen_code_ = true;
      field_ = Field::code;
    } else {
      field_ = Field::skipped;
    }
    return std::nullopt;
  }

  std::optional<std::string> end(JsonKind) override {
    if (--depth_ > 0) return std::nullopt;
    const bool complete = shape_ == JsonKind::object ? seen_state_ : elements_ == 2;
    if (!complete) return kRefused;
    return std::nullopt;
  }

  // Decoded only once the whole line has been read: a line refused after a long value costs no
  // copy of it.
  StatusLine line() const {
    StatusLine line{state_.text(), std::nullopt};
    if (code_) line.code = code_->text();
    return line;
  }

 private:
  enum class Field { state, code, skipped };
  // Why a line is refused is never shown.
  static constexpr const char* kRefused = "not a status line";

  // The field that the next value at depth 1 fills.
  Field next_field() {
    if (shape_ == JsonKind::object) return field_;
    switch (elements_++) {
      case 0:
        return Field::state;
      case 1:
        return Field::code;
      default:
        return Field::skipped;  // a third element: refused in take()
    }
  }

  bool take(JsonKind kind, const JsonString* string) {
    const Field field = next_field();
    if (shape_ == JsonKind::array && elements_ > 2) return false;
    switch (field) {
      case Field::state:
        if (kind != JsonKind::string) return false;
        state_ = *string;
        return true;
      case Field::code:
        if (kind == JsonKind::null) {
          code_.reset();
          return true;
        }
        if (kind != JsonKind::string) return false;
        code_ = *string;
        return true;
      case Field::skipped:
        return true;
    }
    return false;
  }

  std::size_t depth_ = 0;
  JsonKind shape_ = JsonKind::null;
  Field field_ = Field::skipped;
  std::size_t elements_ = 0;
  bool seen_state_ = false;
  bool seen_code_ = false;
  JsonString state_;
  std::optional<JsonString> code_;
};

}  // namespace

namespace {

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    unsigned char lead = data[i];
    if (lead < 0x80) {
      // Runner output is mostly ASCII: a whole run of it, found eight bytes at a time, is taken
      // in one append.
      std::size_t run = i + 1;
      for (std::uint64_t word; run + 8 <= size; run += 8) {
        std::memcpy(&word, data + run, 8);
        if (word & 0x8080808080808080u) break;
      }
      while (run < size && data[run] < 0x80) ++run;
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const auto [length, low, high] = utf8_lead(lead);
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The maximal subpart ends at the first byte that cannot continue the sequence.
    std::size_t j = i + 1;
    if (j < size && data[j] >= low && data[j] <= high) {
      ++j;
      while (j < i + length && j < size && is_continuation(data[j])) ++j;
    }
    if (j == i + length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(data[start]) && end - start < 4) --start;
    std::uint32_t c = 0;
    unsigned char lead = data[start];
    std::size_t length = end - start;
    if (length == 1 && lead < 0x80) {
      c = lead;
    } else if (length == 2 && (lead & 0xE0) == 0xC0) {
      c = ((lead & 0x1Fu) << 6) | (data[start + 1] & 0x3Fu);
    } else if (length == 3 && (lead & 0xF0) == 0xE0) {
      c = ((lead & 0x0Fu) << 12) | ((data[start + 1] & 0x3Fu) << 6) | (data[start + 2] & 0x3Fu);
    } else {
      break;  // a four-byte character or a stray byte: not white space
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string decode_line(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  append_decoded_line(text, bytes);
  return text;
}

std::size_t append_decoded_line(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  append_utf8_lossy(out, bytes);
  const std::size_t length = trim_trailing_white_space(std::string_view(out).substr(start)).size();
  out.resize(start + length);
  return length;
}

LineKind classify_line(std::string_view line) {
  if (line == kUpdateTriggerLine) return LineKind::update_trigger;
  if (line.starts_with(kStatusLinePrefix)) return LineKind::status;
  return LineKind::plain;
}

std::optional<StatusLine> read_status_line(std::string_view json) {
  StatusLineReader reader;
  if (!read_json(json, reader)) return std::nullopt;
  return reader.line();
}

std::string append_runner_line(std::deque<std::string>& log, std::string line) {
  log.push_back(std::move(line));
  std::string dropped;
  if (log.size() > kRunnerLineLimit) {
    dropped = std::move(log.front());
    log.pop_front();
  }
  return dropped;
}

void append_program_message(std::deque<std::string>& log, std::string message) {
  log.push_back(std::move(message));
  while (log.size() > kLogLimit) log.pop_front();
}

std::string strip_verbatim_prefixes(std::string text) {
  constexpr std::string_view prefix = "\\\\?\\";
  std::size_t start = 0;
  while (std::string_view(text).substr(start).starts_with(prefix)) start += prefix.size();
  text.erase(0, start);
  return text;
}

RestartPolicy restart_policy(int exit_code) {
  using std::chrono::milliseconds;
  switch (exit_code) {
    case 2:
      return {true, milliseconds(1000), true};
    case 3:
      return {false, milliseconds(60000), false};
    default:
      return {true, milliseconds(5000), false};
  }
}

std::string exit_message(int exit_code) {
  return "runner exited (Some(" + std::to_string(exit_code) + "))";
}

}  // namespace varnel
