#pragma once
// Handing a verified installer over to the system, and offering a download in the tray.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace varnel {

// The shell line. It waits first until this process ($3) has gone (for at most 10 s): while it
// runs, a new start would only hand over to it and end, and an installer could not write over
// the program's file. Then the installer runs silently, holding the install lock it inherits
// as descriptor 3, and the program starts again without it. Both paths travel as positional
// arguments ($1, $2), so no character in them reaches the shell's parser. The program started
// again learns which installer ran and how it ended, so that an install that did not take is
// not run again at every start.
inline constexpr const char* kInstallShellLine =
    "i=0; while [ \"$i\" -lt 100 ] && kill -0 \"$3\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done; "
    "\"$1\" /S; export VARNEL_INSTALL_OUTCOME=\"$?:$1\"; exec \"$2\" 3>&-";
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

// An installer of a download holds a lock on updates/install.lock for as long as it runs, so
// that a later start does not run a second one beside an installer that has not ended.
inline constexpr const char* kInstallLockName = "install.lock";
bool installer_still_running(const std::filesystem::path& installer);

// Stops the runner, starts the installer detached and asks the application to exit with 0. If
// the shell cannot be started, says so and starts the runner again. While an installer of the
// download still runs, says so and changes nothing. A call made while another install is under
// way (or has succeeded) does nothing.
void install_update(platform::App& app, const std::filesystem::path& installer);

// For quitting: starts the installer on its own with "/S", holding the install lock, unless one
// still runs. Nothing waits for it and nothing starts the program afterwards.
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
