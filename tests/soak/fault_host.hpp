#pragma once
// The misbehaving HTTPS update host (fault_host.py) with the updater tests' throw-away CA.

#include <filesystem>
#include <string>
#include <string_view>

#include "soak_support.hpp"
#include "update_host.hpp"

namespace varnel::soak {

inline std::string python_interpreter() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Bytes 0..n-1 of every generated body: byte i is i % 251.
inline std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class FaultHost {
 public:
  FaultHost()
      : process_({python_interpreter(),
                  (fs::path(VARNEL_SOURCE_DIR) / "tests/soak/fault_host.py").string(), "--cert",
                  testing::TestCertificates::get().cert.string(), "--key",
                  testing::TestCertificates::get().key.string(), "--root",
                  (dir_.path() / "root").string(), "--log",
                  (dir_.path() / "requests.log").string()}) {}

  std::string authority() const { return "127.0.0.1:" + std::to_string(process_.port()); }
  std::string url(std::string_view path) const {
    return "https://" + authority() + std::string(path);
  }
  void put(std::string_view path, std::string_view bytes) const {
    fs::path file = dir_.path() / "root" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    put_file(file, std::string(bytes));
  }
  // A request for `path` behaves like one for `target`; nothing for an empty target.
  void fault(std::string_view path, std::string_view target) const {
    fs::path file = dir_.path() / "root" / fs::path(std::string(path) + ".fault").relative_path();
    std::error_code ignored;
    if (target.empty()) {
      fs::remove(file, ignored);
      return;
    }
    fs::create_directories(file.parent_path());
    put_file(file, std::string(target));
  }
  std::size_t requests() const {
    std::string text = slurp(dir_.path() / "requests.log");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  TempDir dir_{"varnel-soak-host"};
  testing::FixtureProcess process_;
};

}  // namespace varnel::soak
