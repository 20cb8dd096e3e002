#include "shell/failure.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "runner/log_file.hpp"

namespace varnel {

namespace {

void write_all(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t count = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

[[noreturn]] void on_terminate() {
  std::string what = "the program ended on an error it could not handle";
  if (auto exception = std::current_exception()) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
      what = "an exception of unknown type";
    }
  }
  end_with_unrecoverable_failure(what);
}

}  // namespace

void end_with_unrecoverable_failure(std::string_view what) {
  std::string line = "varnel: unrecoverable failure: ";
  // One line, whatever the text holds.
  for (char c : what) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  // Straight to the descriptor: the stream may be in use by the thread that failed.
  write_all(line);
  // Nothing here waits for a lock: the failing thread may hold any of them. The runner needs no
  // stop of its own: it is started to end with the program.
  finish_runner_log_changes();
  std::_Exit(kStartupFailureCode);
}

void end_on_uncaught_exceptions() {
  std::set_terminate(on_terminate);
}

}  // namespace varnel
