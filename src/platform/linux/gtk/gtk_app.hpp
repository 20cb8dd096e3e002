#pragma once
// The GTK/WebKitGTK application behind platform::App.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "platform/builder.hpp"
#include "platform/linux/gtk/gobject_ptr.hpp"
#include "runner/runner.hpp"
#include "shell/update_item.hpp"

namespace varnel::platform::gtk {

class DesktopApp;
class StatusNotifier;

// The main window and its web view. Lives until the process ends.
class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(DesktopApp& app, const WindowConfig& config);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  void load_url(const std::string& href) override;
  void unminimize() override;
  void show() override;
  void focus() override;
  Result<void> hide() override;

  // Connects the signals that need a shared reference of the window.
  void connect();
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Whether the page shown now was served by the shell from its page table.
  bool page_is_local() const { return page_is_local_; }

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  bool serve_local(const std::string& href);
  // Puts a fresh call token into the page scripts, which the next document gets, and returns it.
  std::string install_call_token();
  // Whether the call comes from the shown document the shell served, with its token. Nothing of
  // the call but the token is read.
  bool trusts(JSCValue* message) const;

  DesktopApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;    // a toplevel: GTK holds it until it is destroyed
  WebKitWebView* view_ = nullptr;  // owned by the window
  GObjectPtr<WebKitUserContentManager> content_manager_;
  GObjectPtr<WebKitWebContext> web_context_;
  // Local pages handed to WebKit that the top document has not yet committed, oldest first. A
  // later load may overtake one of them, so they are kept until one commits, a few at most.
  std::deque<std::string> issued_local_;
  bool page_is_local_ = false;
  // The token in the page scripts now, for the next document.
  std::string installed_token_;
  // Tokens given to loads the shell asked for since the last document committed, oldest first. A
  // load that never commits (an answer without content, a redirect that is refused) leaves the
  // shown document, and the token it holds, in place.
  std::deque<std::string> issued_tokens_;
  // The tokens the shown document may hold: those issued before it committed.
  std::vector<std::string> accepted_tokens_;
};

// A page call as the window read it. Text that is not well-formed (a lone UTF-16 surrogate)
// matches nothing; such a surrogate is written as \uXXXX in the text.
struct IncomingCall {
  PageCall call;
  bool name_well_formed = true;
  bool args_well_formed = true;
};

class DesktopApp final : public App, public AppBuilder, public RunningApp {
 public:
  DesktopApp(int argc, char** argv);
  ~DesktopApp() override;

  // AppBuilder
  void single_instance(SecondInstanceHandler handler) override;
  void autostart(AutostartSettings settings) override;
  void message_dialogs() override;
  void manage(std::unique_ptr<UpdateItem> state) override;
  void manage(std::unique_ptr<Runner> state) override;
  void command_handler(CommandHandler handler) override;
  void setup(SetupHook hook) override;
  void window_event_handler(WindowEventHandler handler) override;
  Result<std::unique_ptr<RunningApp>> build(AppContext context) override;

  // RunningApp
  int run(RunEventHandler on_event) override;

  // App
  Runner& runner() override { return *runner_; }
  UpdateItem& update_item() override { return *update_item_; }
  const AppContext& context() const override { return context_; }
  bool on_main_thread() const override;
  bool post(std::function<void()> fn) override;
  bool post_and_wait(std::function<void()> fn) override;
  std::shared_ptr<Window> window(const std::string& label) override;
  void request_exit(int code) override;
  void show_message(const MessageDialog& dialog) override;
  Autostart& autostart() override;
  Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& text,
                                                     bool enabled, bool check_item,
                                                     bool checked) override;
  Result<void> build_tray(TrayConfig config) override;
  Result<void> open_in_browser(const std::string& address) override;
  std::optional<std::filesystem::path> executable_path() override;
  std::optional<std::filesystem::path> home_dir() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  // For the window: page calls and window events.
  // `trusted`: the call came from the top document the shell served, with its token. An
  // untrusted call is refused with nothing of it read.
  void handle_page_call(WebWindow& window, const IncomingCall& incoming, bool trusted,
                        std::unique_ptr<Reply> reply);
  void handle_window_event(WebWindow& window, WindowEvent& event);

 private:
  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             gpointer self);
  void on_ready();
  // Takes the instance name for the whole run, or hands this launch over to the instance that
  // holds it and ends the process with 0.
  Result<void> become_the_instance();
  // argv cut to the program's name, which is all GApplication is given.
  int program_name_only() const { return argc_ > 0 ? 1 : 0; }
  [[noreturn]] void end_process(int code);

  int argc_;
  char** argv_;
  std::thread::id main_thread_;
  SecondInstanceHandler on_second_instance_;
  AutostartSettings autostart_settings_;
  bool dialogs_registered_ = false;
  std::unique_ptr<UpdateItem> update_item_;
  std::unique_ptr<Runner> runner_;
  CommandHandler command_handler_;
  SetupHook setup_;
  WindowEventHandler window_event_handler_;
  RunEventHandler on_event_;
  AppContext context_;
  std::unique_ptr<Autostart> autostart_;

  // Holds the instance name from the build to the end of the process.
  GObjectPtr<GApplication> application_;
  bool ready_ = false;
  std::atomic<bool> loop_ended_{false};
  std::atomic<int> exit_code_{0};

  mutable std::mutex windows_mutex_;
  std::shared_ptr<WebWindow> main_window_;
  std::unique_ptr<StatusNotifier> tray_;
};

}  // namespace varnel::platform::gtk
