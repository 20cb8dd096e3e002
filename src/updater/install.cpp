#include "updater/install.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "shell/update_item.hpp"
#include "updater/update_check.hpp"

namespace varnel {
namespace {

// Two checks may reach an install close together; only the first starts an installer. It stays
// set after a successful start, since the application is then on its way out.
std::atomic<bool> g_install_under_way{false};

constexpr const char* kCouldNotInstall = "업데이트를 설치하지 못했습니다: ";

std::atomic<bool> g_relaunch_waits{true};

std::mutex g_outcome_mutex;
std::optional<InstallOutcome> g_outcome_at_start;

std::filesystem::path install_lock_path(const std::filesystem::path& installer) {
  return installer.parent_path() / kInstallLockName;
}

// Shows the message without keeping the main thread waiting for the dialog, then runs `after`.
void report_install_failure(platform::App& app, const std::string& reason,
                            std::function<void()> after) {
  auto report = [&app, text = kCouldNotInstall + reason, after = std::move(after)] {
    show_update_message(app, text);
    after();
  };
  if (!app.on_main_thread()) return report();
  try {
    std::thread(std::move(report)).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

bool installer_still_running(const std::filesystem::path& installer) {
  auto attempt = platform::FileLock::Attempt::unavailable;
  (void)platform::FileLock::try_take(install_lock_path(installer), false, &attempt);
  return attempt == platform::FileLock::Attempt::held_elsewhere;
}

std::optional<InstallOutcome> parse_install_outcome(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 3) return std::nullopt;
  int status = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status > 255 || colon + 1 == text.size()) return std::nullopt;
  return InstallOutcome{status, std::filesystem::path(std::string(text.substr(colon + 1)))};
}

void take_install_outcome_from_environment() {
  const char* value = std::getenv(kInstallOutcomeVariable);
  if (!value) return;
  set_install_outcome_at_start(parse_install_outcome(value));
  ::unsetenv(kInstallOutcomeVariable);
}

std::optional<InstallOutcome> install_outcome_at_start() {
  std::lock_guard lock(g_outcome_mutex);
  return g_outcome_at_start;
}

void set_install_outcome_at_start(std::optional<InstallOutcome> outcome) {
  std::lock_guard lock(g_outcome_mutex);
  g_outcome_at_start = std::move(outcome);
}

std::string install_failure_reason(const InstallOutcome& outcome) {
  const std::string installer = outcome.installer.string();
  const int status = outcome.exit_status;
  // The shell's own codes: 126 found but not runnable, 127 not found; above 128 a signal.
  if (status == 0) {
    return "the installer " + installer + " ended without installing the new version";
  }
  if (status == 126) {
    return "the installer " + installer + " could not be run (exit status 126)";
  }
  if (status == 127) return "the installer " + installer + " was not found (exit status 127)";
  if (status > 128) {
    return "the installer " + installer + " was ended by signal " + std::to_string(status - 128);
  }
  return "the installer " + installer + " failed with exit status " + std::to_string(status);
}

void report_install_that_did_not_take(platform::App& app, const InstallOutcome& outcome) {
  auto show = [&app, text = kCouldNotInstall + install_failure_reason(outcome)] {
    show_update_message(app, text);
  };
  // The dialog is waited for on a thread of its own: the caller may be the main thread.
  try {
    std::thread(show).detach();
  } catch (const std::system_error&) {
  }
}

void install_update(platform::App& app, const std::filesystem::path& installer) {
  if (g_install_under_way.exchange(true)) return;
  // A lock file that cannot be made only loses the guard against a second installer.
  auto attempt = platform::FileLock::Attempt::unavailable;
  auto lock = platform::FileLock::try_take(install_lock_path(installer), true, &attempt);
  if (attempt == platform::FileLock::Attempt::held_elsewhere) {
    // The runner goes on: nothing is installed and nothing restarts.
    report_install_failure(app, "the installer " + installer.string() + " is still running",
                           [] { g_install_under_way = false; });
    return;
  }
  kill_runner(app);

  const std::filesystem::path program = app.executable_path().value_or(std::filesystem::path());
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // An empty process id makes the shell's wait end at once.
  const std::string waited_for = g_relaunch_waits ? std::to_string(::getpid()) : std::string();
  options.args = {"-c", kInstallShellLine, "sh", installer.string(), program.string(), waited_for};
  options.pipe_output = false;
  options.new_session = true;
  options.pass_descriptor = lock ? lock->descriptor() : -1;

  auto child = platform::spawn_process(options);
  if (child) {
    app.request_exit(0);
    return;  // the handle is released here; the shell goes on by itself and is reaped
  }
  // The dialog blocks until it is closed, which the main thread must never do (the setup hook
  // installs from there); the runner starts again only once the user has closed it.
  report_install_failure(app, child.error(), [&app] {
    spawn_runner(app, false);
    g_install_under_way = false;
  });
}

void start_installer_alone(const std::filesystem::path& installer) {
  auto attempt = platform::FileLock::Attempt::unavailable;
  auto lock = platform::FileLock::try_take(install_lock_path(installer), true, &attempt);
  if (attempt == platform::FileLock::Attempt::held_elsewhere) return;
  // Started as a program of its own: no shell reads the path, nothing waits for it, and nothing
  // starts the program again afterwards.
  platform::SpawnOptions options;
  options.program = installer.string();
  options.args = {"/S"};
  options.pipe_output = false;
  options.new_session = true;
  options.pass_descriptor = lock ? lock->descriptor() : -1;
  (void)platform::spawn_process(options);
}

void reset_install_guard() {
  g_install_under_way = false;
}

void set_relaunch_waits_for_exit(bool wait) {
  g_relaunch_waits = wait;
}

void set_update_item_text(platform::App& app, const std::string& version) {
  UpdateItem& shared = app.update_item();
  std::lock_guard lock(shared.mutex);
  if (!shared.item) return;
  const std::string text = "업데이트 " + version + " 설치 (다시 시작)";
  auto item = shared.item;
  // Waited for while the lock is held; the main thread takes this lock only in the setup hook,
  // before any update thread exists.
  app.post_and_wait([item, text] { (void)item->set_text(text); });
}

}  // namespace varnel
