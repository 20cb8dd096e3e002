#pragma once
// Handing a verified installer over to the system, and offering a download in the tray.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace varnel {

// The shell line: the installer runs silently, then the program starts again. Both paths travel
// as positional arguments ($1, $2), so no character in them reaches the shell's parser. The
// program started again learns which installer ran and how it ended, so that an install that
// did not take is not run again at every start. It starts once this process ($3) has gone (for
// at most 10 s), since while it runs a new start would only hand over to it and end.
inline constexpr const char* kInstallShellLine =
    "\"$1\" /S; export VARNEL_INSTALL_OUTCOME=\"$?:$1\"; i=0; "
    "while [ \"$i\" -lt 100 ] && kill -0 \"$3\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done; "
    "exec \"$2\"";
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

// Stops the runner, starts the installer detached and asks the application to exit with 0. If
// the shell cannot be started, says so and starts the runner again. A call made while another
// install is under way (or has succeeded) does nothing.
void install_update(platform::App& app, const std::filesystem::path& installer);

// Lets a process that outlives a successful install (a test) install again; the program itself
// never needs it, since it exits after one.
void reset_install_guard();
// Whether the program is started again only once this process has gone; a test, which outlives
// its installs, turns it off.
void set_relaunch_waits_for_exit(bool wait);

// Retitles the tray's update item to offer the version, on the main thread.
void set_update_item_text(platform::App& app, const std::string& version);

}  // namespace varnel
