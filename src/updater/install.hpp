#pragma once
// Handing a verified installer over to the system, and offering a download in the tray.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/files.hpp"
#include "updater/release.hpp"

namespace varnel {

// The shell line. It waits first until this process ($3) has gone (for at most 10 s): while it
// runs, a new start would only hand over to it and end, and an installer could not write over
// the program's file. Then the installer runs silently while the shell holds the install lock
// it inherits as descriptors 3 and 4; the installer itself gets neither, so nothing it leaves
// running keeps the lock. The shell lets go of the lock as soon as the installer has ended, and
// only then starts the program again. Both paths travel as positional arguments ($1, $2), so no
// character in them reaches the shell's parser. The program started again learns which
// installer ran and how it ended, so that an install that did not take is not run again at
// every start.
inline constexpr const char* kInstallShellLine =
    "i=0; while [ \"$i\" -lt 100 ] && kill -0 \"$3\" 2>/dev/null; do sleep 0.1 3>&- 4>&-; "
    "i=$((i+1)); done; \"$1\" /S 3>&- 4>&-; s=$?; exec 3>&- 4>&-; "
    "export VARNEL_INSTALL_OUTCOME=\"$s:$1\"; exec \"$2\"";
inline constexpr const char* kInstallOutcomeVariable = "VARNEL_INSTALL_OUTCOME";

// What the install line reports to the program it starts: "<exit status>:<installer path>".
struct InstallOutcome {
  int exit_status = 0;
  std::filesystem::path installer;
};
std::optional<InstallOutcome> parse_install_outcome(std::string_view text);

// Takes the install line's report out of the environment, so that no child of this start
// inherits it. Called once at the start of main, before any thread exists.
void take_install_outcome_from_environment();
// The report taken at start-up, if any; the setter stands in for the environment in tests.
std::optional<InstallOutcome> install_outcome_at_start();
void set_install_outcome_at_start(std::optional<InstallOutcome> outcome);

// Why the reported install did not take, for the could-not-install message.
std::string install_failure_reason(const InstallOutcome& outcome);
// Shows "업데이트를 설치하지 못했습니다: {}" with that reason, without waiting for the dialog.
void report_install_that_did_not_take(platform::App& app, const InstallOutcome& outcome);

// The install lock: held for as long as an installer of a download runs, so that no start runs
// a second one beside it. It is an flock on updates/install.lock and on the updates folder
// itself, each taken where it can be: the file may be missing in a read-only folder, or
// something that is no file may stand at its place, while the folder can always be locked where
// an installer can be run from it. Every taker tries both, so two of them always meet on the
// folder, and a holder of the file alone (an older program's installer) is still seen.
inline constexpr const char* kInstallLockName = "install.lock";
enum class InstallLockState { taken, held_elsewhere, unavailable };
struct InstallLock {
  InstallLockState state = InstallLockState::unavailable;
  std::optional<platform::FileLock> file;
  std::optional<platform::FileLock> folder;
  // The descriptors a process that is to hold the lock receives.
  std::vector<int> descriptors() const;
};
InstallLock take_install_lock(const std::filesystem::path& updates_folder);
// Whether the lock of the installer's folder is free, held by a running installer, or cannot be
// had at all (then nothing may run an installer from there: it cannot be told whether one runs).
InstallLockState install_lock_state(const std::filesystem::path& installer);
bool installer_still_running(const std::filesystem::path& installer);

// Which installer of a download was last started, kept in the updates folder so that a start
// does not run the same installer again once it has run (an install that took leaves no
// pending update behind). Only a new download, or the user choosing the update, runs it again.
inline constexpr const char* kInstallStartedName = "install.started";
bool installer_started_before(const std::filesystem::path& installer);
// A new download replaces the installer: it may be run at start-up again.
void forget_installer_started(const std::filesystem::path& updates_folder);

// The setup hook's install of a pending update. Runs its installer unless one still runs, no
// install lock can be had, or this installer has run already (the start right after it reports
// how it ended, once); in those cases it offers the update in the tray and returns false, and the
// start goes on as usual.
bool install_pending_update_at_start(platform::App& app, const PendingUpdate& pending);

// Stops the runner, starts the installer detached and asks the application to exit with 0. If
// the shell cannot be started, says so and starts the runner again. While an installer of the
// download still runs, or when no install lock can be had, says so and changes nothing. A call
// made while another install is under way (or has succeeded) does nothing.
void install_update(platform::App& app, const std::filesystem::path& installer);

// For quitting: starts the installer on its own with "/S", holding the install lock, unless one
// still runs or no lock can be had. Nothing waits for it and nothing starts the program
// afterwards.
void start_installer_alone(const std::filesystem::path& installer);

// Lets a process that outlives a successful install (a test) install again; the program itself
// never needs it, since it exits after one.
void reset_install_guard();
// Whether the program is started again only once this process has gone; a test, which outlives
// its installs, turns it off.
void set_relaunch_waits_for_exit(bool wait);

// Retitles the tray's update item to offer the version, on the main thread.
void set_update_item_text(platform::App& app, const std::string& version);

}  // namespace varnel
