#pragma once
// Test support for the updater: a throw-away CA, the local HTTPS update host and CONNECT proxy
// (tests/fixtures/update), temporary folders and environment variables.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch.hpp"

namespace varnel::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A CA and a server certificate for 127.0.0.1, made with the openssl command once per process.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
  static const TestCertificates& get();
};

// A helper program that prints "PORT <n>" when ready; stopped with the object.
class FixtureProcess {
 public:
  explicit FixtureProcess(const std::vector<std::string>& argv);
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

class UpdateHost {
 public:
  UpdateHost();
  // 127.0.0.1:<port>, as VARNEL_UPDATE_HOST takes it.
  std::string authority() const;
  std::string url(std::string_view path) const;
  // Places a file under the served root ("/download/latest.json", ...).
  void put(std::string_view path, std::string_view bytes) const;
  // Removes every served file.
  void clear() const;
  // A request for `path` answers 302 to `location`.
  void redirect(std::string_view path, std::string_view location) const;
  // "GET <path>" for every request so far.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  FixtureProcess process_;
};

class ConnectProxy {
 public:
  ConnectProxy();
  std::string address() const;
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  FixtureProcess process_;
};

// A loopback port with nothing listening on it.
int unused_port();

}  // namespace varnel::testing
