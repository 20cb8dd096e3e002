#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "context/context.hpp"
#include "platform/services.hpp"
#include "runner/runner.hpp"
#include "shell/failure.hpp"
#include "shell/main_window.hpp"
#include "shell/page_commands.hpp"
#include "shell/setup.hpp"
#include "shell/update_item.hpp"

namespace varnel {

namespace {

constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;

[[noreturn]] void end_start_up(const std::string& report) {
  std::cerr << report << "\n";
  std::fflush(stderr);
  std::_Exit(kStartupFailureCode);
}

}  // namespace

void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void handle_window_event(platform::Window& window, platform::WindowEvent& event) {
  if (event.kind() != platform::WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  (void)window.hide();
}

void on_run_event(platform::App& app, platform::RunEvent event) {
  if (event == platform::RunEvent::exit) kill_runner(app);
}

void run_app(int argc, char** argv) {
  run_app(argc, argv, context_thread_body);
}

void run_app(int argc, char** argv, const ContextBody& context_body) {
  end_on_uncaught_exceptions();
  auto builder = platform::make_app_builder(argc, argv);
  builder->single_instance(on_second_instance);
  builder->autostart(platform::AutostartSettings{});
  builder->message_dialogs();
  builder->manage(std::make_unique<UpdateItem>());
  builder->manage(std::make_unique<Runner>());
  builder->command_handler(dispatch_command);
  builder->setup(setup_app);
  builder->window_event_handler(handle_window_event);

  // The thread hands back either the context or the text of its failure.
  std::optional<AppContext> context;
  std::string failure;
  auto started = platform::run_on_thread_with_stack(kStartupStackSize, "startup", [&] {
    try {
      context.emplace(context_body(embedded_page_table()));
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "an exception of unknown type";
    }
  });
  if (!started) end_start_up("error while starting Varnel: " + started.error());
  if (!context) {
    end_start_up("varnel: the startup thread failed: " + failure +
                 "\nerror while starting Varnel: the application context failed during its "
                 "creation");
  }

  auto app = builder->build(std::move(*context));
  if (!app) end_start_up("error while building Varnel: " + app.error());

  int code = app.value()->run(on_run_event);
  std::fflush(stdout);
  std::fflush(stderr);
  // A reader may be between a part of its lines and their cut-back; ended now, desktop.log would
  // keep a part of a line.
  finish_runner_log_changes();
  // Background threads of the runner and the updater are never joined: they end with the
  // process, without static destructors racing them.
  std::_Exit(code);
}

}  // namespace varnel
