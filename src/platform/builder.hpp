#pragma once
// Assembling and running the desktop application: what the start routine registers, in order.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace varnel {

struct AppContext;

namespace platform {

enum class RunEvent { ready, exit_requested, exit };

class WindowEvent {
 public:
  enum class Kind { close_requested, other };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
// Handles a page call and answers it; false when the command is not the program's.
using CommandHandler = std::function<bool(App&, const PageCall&, Reply&)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

struct AutostartSettings {
  std::vector<std::string> args;       // extra launch arguments
  std::string entry_name;              // empty: the product name from the package information
};

class RunningApp {
 public:
  virtual ~RunningApp() = default;
  // Runs the loop on the calling (main) thread until an exit is requested; returns its code.
  virtual int run(RunEventHandler on_event) = 0;
};

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual void single_instance(SecondInstanceHandler handler) = 0;
  virtual void autostart(AutostartSettings settings) = 0;
  virtual void message_dialogs() = 0;
  virtual void manage(std::unique_ptr<UpdateItem> state) = 0;
  virtual void manage(std::unique_ptr<Runner> state) = 0;
  virtual void command_handler(CommandHandler handler) = 0;
  virtual void setup(SetupHook hook) = 0;
  virtual void window_event_handler(WindowEventHandler handler) = 0;
  // Builds the application from the context. A second launch hands over to the running
  // instance here (its working directory and the program's name; no other argument is read)
  // and ends the process with code 0.
  virtual Result<std::unique_ptr<RunningApp>> build(AppContext context) = 0;
};

std::unique_ptr<AppBuilder> make_app_builder(int argc, char** argv);

}  // namespace platform
}  // namespace varnel
