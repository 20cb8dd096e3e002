#pragma once
// The program's start routine and the three handlers it registers for the whole run.

#include <functional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "platform/builder.hpp"

namespace varnel {

// Assembles and runs the application; never returns.
[[noreturn]] void run_app(int argc, char** argv);

// What the start-up thread runs to build the context; `context_thread_body` in the program.
using ContextBody = std::function<AppContext(PageTable)>;
[[noreturn]] void run_app(int argc, char** argv, const ContextBody& context_body);

void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
void handle_window_event(platform::Window& window, platform::WindowEvent& event);
void on_run_event(platform::App& app, platform::RunEvent event);

}  // namespace varnel
