#pragma once
// The program's start routine and the three handlers it registers for the whole run.

#include <string>
#include <vector>

#include "platform/builder.hpp"

namespace varnel {

// Assembles and runs the application; never returns.
[[noreturn]] void run_app(int argc, char** argv);

void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
void handle_window_event(platform::Window& window, platform::WindowEvent& event);
void on_run_event(platform::App& app, platform::RunEvent event);

}  // namespace varnel
