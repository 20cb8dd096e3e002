#pragma once
// The shell's own page commands ("plugin:<group>|<command>"), run after the permission check.

#include "platform/app.hpp"

namespace varnel::platform::gtk {

class DesktopApp;
class WebWindow;

// Answers the call: with the command's result, or with a "not supported" rejection for a
// command this shell does not carry out.
void run_builtin_command(DesktopApp& app, WebWindow& window, const PageCall& call, Reply& reply);

}  // namespace varnel::platform::gtk
