#pragma once
// This test process as /proc shows it, for checks that nothing was left behind.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/process.hpp"

namespace varnel::testing {

namespace process_view_detail {
template <class Visit>
void each_thread_name(Visit visit) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/task", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended between the listing and the read has no name left: not counted.
    if (std::getline(comm, name)) visit(name);
  }
}
}  // namespace process_view_detail

inline std::size_t threads_named(const std::string& wanted) {
  std::size_t count = 0;
  process_view_detail::each_thread_name([&](const std::string& name) { count += name == wanted; });
  return count;
}

// Threads of this process that come and go. Threads that start lazily and then live for the rest
// of the run (the thread that starts and reaps children) are left out, so a footprint taken before
// one of them started compares equal to one taken after.
inline std::size_t transient_threads() {
  std::size_t count = 0;
  process_view_detail::each_thread_name(
      [&](const std::string& name) { count += name != platform::kChildThreadName; });
  return count;
}

}  // namespace varnel::testing
