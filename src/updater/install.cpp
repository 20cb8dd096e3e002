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

std::filesystem::path install_started_path(const std::filesystem::path& installer) {
  return installer.parent_path() / kInstallStartedName;
}

// Kept for a later start; a folder where it cannot be written only loses that memory.
void record_installer_started(const std::filesystem::path& installer) {
  (void)write_file_replacing(install_started_path(installer), installer.filename().string(), false);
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

std::vector<int> InstallLock::descriptors() const {
  std::vector<int> given;
  if (file) given.push_back(file->descriptor());
  if (folder) given.push_back(folder->descriptor());
  return given;
}

InstallLock take_install_lock(const std::filesystem::path& updates_folder) {
  using Attempt = platform::FileLock::Attempt;
  InstallLock lock;
  auto file_attempt = Attempt::unavailable;
  auto folder_attempt = Attempt::unavailable;
  lock.file = platform::FileLock::try_take(updates_folder / kInstallLockName, true, &file_attempt);
  lock.folder = platform::FileLock::try_take_folder(updates_folder, &folder_attempt);
  if (file_attempt == Attempt::held_elsewhere || folder_attempt == Attempt::held_elsewhere) {
    lock = InstallLock{};
    lock.state = InstallLockState::held_elsewhere;
  } else if (lock.file || lock.folder) {
    lock.state = InstallLockState::taken;
  }
  return lock;
}

InstallLockState install_lock_state(const std::filesystem::path& installer) {
  return take_install_lock(installer.parent_path()).state;
}

bool installer_still_running(const std::filesystem::path& installer) {
  return install_lock_state(installer) == InstallLockState::held_elsewhere;
}

bool installer_started_before(const std::filesystem::path& installer) {
  const auto recorded = platform::read_regular_file(install_started_path(installer));
  return recorded && *recorded == installer.filename().string();
}

void forget_installer_started(const std::filesystem::path& updates_folder) {
  std::error_code ignored;
  std::filesystem::remove(updates_folder / kInstallStartedName, ignored);
}

bool install_pending_update_at_start(platform::App& app, const PendingUpdate& pending) {
  const auto outcome = install_outcome_at_start();
  // The installer that ran right before this start left the same update pending: it did not
  // take. The user learns it once; choosing the update tries once more.
  const bool just_ran = outcome && outcome->installer == pending.installer;
  if (just_ran) report_install_that_did_not_take(app, *outcome);
  // A second installer beside one that still runs would not help, and where no lock can be had
  // it cannot be told whether one runs.
  if (!just_ran && !installer_started_before(pending.installer) &&
      install_lock_state(pending.installer) == InstallLockState::taken) {
    install_update(app, pending.installer);
    return true;
  }
  set_update_item_text(app, pending.version);
  return false;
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
  const auto folder = installer.parent_path();
  const auto lock = take_install_lock(folder);
  if (lock.state != InstallLockState::taken) {
    // The runner goes on: nothing is installed and nothing restarts.
    report_install_failure(app,
                           lock.state == InstallLockState::held_elsewhere
                               ? "the installer " + installer.string() + " is still running"
                               : "no install lock can be had in the folder " + folder.string(),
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
  options.pass_descriptors = lock.descriptors();

  auto child = platform::spawn_process(options);
  if (child) {
    record_installer_started(installer);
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
  const auto lock = take_install_lock(installer.parent_path());
  if (lock.state != InstallLockState::taken) return;
  // Started as a program of its own: no shell reads the path, nothing waits for it, and nothing
  // starts the program again afterwards.
  platform::SpawnOptions options;
  options.program = installer.string();
  options.args = {"/S"};
  options.pipe_output = false;
  options.new_session = true;
  options.pass_descriptors = lock.descriptors();
  if (platform::spawn_process(options)) record_installer_started(installer);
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
