#pragma once
// Small fixtures for the setup hook and tray action tests: a private data directory and
// environment, a fake node on PATH, and on-disk pending updates.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "support/fake_app.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"

#include "support/scratch.hpp"

namespace varnel::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), executable ? 0700 : 0600);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls until the condition holds or a generous bound passes; the bound only keeps a broken
// build from hanging, it is never what a test measures.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A shell script that waits for the file `release` (at most 30 s) and then writes `finished`,
// after recording its arguments one per line in `args` and "pid parent-pid session-id" in
// `session`.
inline std::string recording_program(const std::filesystem::path& dir) {
  return "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
         (dir / "args.tmp").string() +
         "'\n"
         "mv '" +
         (dir / "args.tmp").string() + "' '" + (dir / "args").string() +
         "'\n"
         "echo $$ $PPID $(cut -d' ' -f6 /proc/$$/stat) > '" +
         (dir / "session").string() +
         "'\n"
         "i=0; while [ ! -e '" +
         (dir / "release").string() +
         "' ] && [ $i -lt 600 ]; do\n"
         "  sleep 0.05; i=$((i+1)); done\n"
         "touch '" +
         (dir / "finished").string() + "'\n";
}

// Per-test world: data directory, autostart-free environment, a hub address, an update host on
// which nothing listens, and a `node` that only sleeps.
class TrayWorld {
 public:
  TrayWorld()
      : data_env_("VARNEL_DATA_DIR", (root_.path() / "data").string()),
        hub_env_("VARNEL_HUB", std::string("http://127.0.0.1:9/hub/")),
        update_env_("VARNEL_UPDATE_HOST", std::string("127.0.0.1:1")),
        path_env_("PATH", (root_.path() / "bin").string() + ":" + current_path()) {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(program_dir() / "resources");
    write_file(root_.path() / "bin" / "node", "#!/bin/sh\nexec sleep 30\n", true);
  }

  std::filesystem::path data_dir() const { return root_.path() / "data"; }
  std::filesystem::path program_dir() const { return root_.path() / "program"; }
  std::filesystem::path program() const { return program_dir() / "varnel"; }
  const std::filesystem::path& root() const { return root_.path(); }

  // The lock an installer of the download holds while it runs, as one that never ends holds it.
  platform::FileLock hold_install_lock(const std::filesystem::path& installer) const {
    auto attempt = platform::FileLock::Attempt::unavailable;
    auto lock =
        platform::FileLock::try_take(installer.parent_path() / kInstallLockName, true, &attempt);
    EXPECT_TRUE(lock) << "the install lock could not be taken";
    return std::move(*lock);
  }

  // pending.json for `version` with its installer; the installer records how it was started.
  std::filesystem::path add_pending_update(const std::string& version,
                                           bool installer_runnable = true) {
    const auto updates = data_dir() / "updates";
    const auto installer = updates / ("Varnel-setup-" + version + ".exe");
    write_file(installer, recording_program(root_.path()), installer_runnable);
    write_file(
        updates / "pending.json",
        pending_json_text(Release{version, "https://127.0.0.1:1/x.exe", std::string(64, 'a')}));
    return installer;
  }

 private:
  static std::string current_path() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
  }

  TempDir root_;
  ScopedEnv data_env_;
  ScopedEnv hub_env_;
  ScopedEnv update_env_;
  ScopedEnv path_env_;
};

// The code under test starts detached threads (the periodic update check, interactive checks,
// runner readers and watcher) that keep the application handle for the process's life, as in
// the program. Such tests hand them an application that is never destroyed; its sleeps are
// stretched so that a parked thread never wakes up during the run.
inline FakeApp& long_lived_app(std::function<void(FakeApp&)> prepare = {}) {
  auto* app = new FakeApp();
  app->set_time_scale(1000.0);
  if (prepare) prepare(*app);
  return *app;
}

}  // namespace varnel::testing
