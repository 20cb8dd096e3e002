#include "update_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varnel::testing {
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(VARNEL_SOURCE_DIR) / "tests" / "fixtures" / "update";

// The system's interpreter when there is one: a version manager's shim on PATH can take seconds
// to start, once for every server of every test.
std::string python() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const TestCertificates& TestCertificates::get() {
  static const TestCertificates certificates = [] {
    static TempDir dir("varnel-test-ca");
    const fs::path d = dir.path();
    const std::string q = "'" + d.string() + "/";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    write_file(d / "server.ext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    run("openssl req -x509 " + ec + " -keyout " + q + "ca.key' -out " + q +
        "ca.pem' -days 2 -subj '/CN=Varnel test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    run("openssl req " + ec + " -keyout " + q + "server.key' -out " + q +
        "server.csr' -subj /CN=127.0.0.1 2>/dev/null");
    run("openssl x509 -req -in " + q + "server.csr' -CA " + q + "ca.pem' -CAkey " + q +
        "ca.key' -CAcreateserial -days 2 -extfile " + q + "server.ext' -out " + q +
        "server.pem' 2>/dev/null");
    return TestCertificates{d / "ca.pem", d / "server.pem", d / "server.key"};
  }();
  return certificates;
}

FixtureProcess::FixtureProcess(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fixture did not start: " + argv[1]);
  port_ = std::stoi(line.substr(5));
}

FixtureProcess::~FixtureProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

UpdateHost::UpdateHost()
    : dir_("varnel-update-host"),
      process_({python(), (kFixtures / "update_host.py").string(), "--cert",
                TestCertificates::get().cert.string(), "--key",
                TestCertificates::get().key.string(), "--root", (dir_.path() / "root").string(),
                "--log", (dir_.path() / "requests.log").string()}) {}

std::string UpdateHost::authority() const {
  return "127.0.0.1:" + std::to_string(process_.port());
}

std::string UpdateHost::url(std::string_view path) const {
  return "https://" + authority() + std::string(path);
}

void UpdateHost::put(std::string_view path, std::string_view bytes) const {
  write_file(dir_.path() / "root" / fs::path(path).relative_path(), bytes);
}

void UpdateHost::clear() const {
  fs::remove_all(dir_.path() / "root");
}

void UpdateHost::redirect(std::string_view path, std::string_view location) const {
  put(std::string(path) + ".redirect", location);
}

std::vector<std::string> UpdateHost::requests() const {
  return lines_of(dir_.path() / "requests.log");
}

ConnectProxy::ConnectProxy()
    : dir_("varnel-proxy"),
      process_({python(), (kFixtures / "connect_proxy.py").string(), "--log",
                (dir_.path() / "requests.log").string()}) {}

std::string ConnectProxy::address() const {
  return "http://127.0.0.1:" + std::to_string(process_.port());
}

std::vector<std::string> ConnectProxy::requests() const {
  return lines_of(dir_.path() / "requests.log");
}

int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace varnel::testing
