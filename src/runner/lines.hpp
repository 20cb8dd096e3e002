#pragma once
// The runner's output protocol and the rules of the in-memory log, as pure functions.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

inline constexpr std::string_view kUpdateTriggerLine = "@@varnel-update";
inline constexpr std::string_view kStatusLinePrefix = "@@varnel ";

// Runner lines keep the in-memory log at this many entries.
inline constexpr std::size_t kRunnerLineLimit = 40;
// The program's own messages roll the oldest entries off past this many, so a runner that keeps
// exiting cannot grow the log without end.
inline constexpr std::size_t kLogLimit = 200;

// UTF-8 with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Removes every trailing character with the Unicode White_Space property.
std::string_view trim_trailing_white_space(std::string_view text);
// One line as read from the runner (its LF included or not): decoded, then trimmed.
std::string decode_line(std::string_view bytes);
// The same, appended to out; returns the length of the text appended.
std::size_t append_decoded_line(std::string& out, std::string_view bytes);

enum class LineKind { update_trigger, status, plain };
LineKind classify_line(std::string_view line);

struct StatusLine {
  std::string state;
  std::optional<std::string> code;
};

// The JSON text after the status prefix: an object with `state` (string, required) and `code`
// (string or null), other members skipped, neither of the two repeated; or an array of exactly
// [state, code]. Only JSON white space may follow. Nothing when the text is not such a value.
std::optional<StatusLine> read_status_line(std::string_view json);

// A runner line: appended, then the oldest entry dropped once past the runner-line limit. The
// dropped entry is handed back (empty when none), so that its buffer can hold a later line.
std::string append_runner_line(std::deque<std::string>& log, std::string line);
// A message of the program itself: appended, then the oldest entries dropped past kLogLimit.
void append_program_message(std::deque<std::string>& log, std::string message);

// The working-directory text of the runner: every leading "\\?\" removed.
std::string strip_verbatim_prefixes(std::string text);

// What an exit code of the runner leads to.
struct RestartPolicy {
  bool set_stopped = true;  // false: the status word the runner reported stays
  std::chrono::milliseconds delay{5000};
  bool pair = false;
};
RestartPolicy restart_policy(int exit_code);
std::string exit_message(int exit_code);

}  // namespace varnel
