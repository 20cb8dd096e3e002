#pragma once
// Handing a verified installer over to the system, and offering a download in the tray.

#include <filesystem>
#include <string>

#include "platform/app.hpp"

namespace varnel {

// The shell line: the installer runs silently, then the program starts again. Both paths travel
// as positional arguments ($1, $2), so no character in them reaches the shell's parser.
inline constexpr const char* kInstallShellLine = "\"$1\" /S; exec \"$2\"";

// Stops the runner, starts the installer detached and asks the application to exit with 0. If
// the shell cannot be started, says so and starts the runner again. A call made while another
// install is under way (or has succeeded) does nothing.
void install_update(platform::App& app, const std::filesystem::path& installer);

// Lets a process that outlives a successful install (a test) install again; the program itself
// never needs it, since it exits after one.
void reset_install_guard();

// Retitles the tray's update item to offer the version, on the main thread.
void set_update_item_text(platform::App& app, const std::string& version);

}  // namespace varnel
