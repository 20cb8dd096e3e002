#pragma once
// How the program ends on a broken invariant: one line on standard error and exit code 101.

#include <string_view>

namespace varnel {

inline constexpr int kStartupFailureCode = 101;

// Writes "varnel: unrecoverable failure: <what>" and ends the process at once. Detached runner
// and updater threads may still run, so no static destructor runs.
[[noreturn]] void end_with_unrecoverable_failure(std::string_view what);

// From here on an exception that escapes to the top of any thread, and every other way into
// std::terminate, ends the process the same way instead of aborting.
void end_on_uncaught_exceptions();

}  // namespace varnel
