#include "platform/linux/gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>

#include "context/permissions.hpp"
#include "platform/linux/gtk/autostart.hpp"
#include "platform/linux/gtk/builtin_commands.hpp"
#include "platform/linux/gtk/tray.hpp"
#include "platform/process.hpp"
#include "platform/services.hpp"

namespace varnel::platform {

std::unique_ptr<AppBuilder> make_app_builder(int argc, char** argv) {
  return std::make_unique<gtk::DesktopApp>(argc, argv);
}

namespace gtk {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  delete static_cast<Task*>(data);
}

// A name as the page sent it, with control characters written as \u00XX so that the whole name
// shows in a rejection.
std::string printable(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

DesktopApp::DesktopApp(int argc, char** argv)
    : argc_(argc), argv_(argv), main_thread_(std::this_thread::get_id()) {}

DesktopApp::~DesktopApp() = default;

void DesktopApp::single_instance(SecondInstanceHandler handler) {
  on_second_instance_ = std::move(handler);
}
void DesktopApp::autostart(AutostartSettings settings) {
  autostart_settings_ = std::move(settings);
}
void DesktopApp::message_dialogs() {
  dialogs_registered_ = true;
}
void DesktopApp::manage(std::unique_ptr<UpdateItem> state) {
  update_item_ = std::move(state);
}
void DesktopApp::manage(std::unique_ptr<Runner> state) {
  runner_ = std::move(state);
}
void DesktopApp::command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
}
void DesktopApp::setup(SetupHook hook) {
  setup_ = std::move(hook);
}
void DesktopApp::window_event_handler(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
}

Result<std::unique_ptr<RunningApp>> DesktopApp::build(AppContext context) {
  context_ = std::move(context);
  if (!update_item_ || !runner_) return fail("the shared state is not registered");

  // The single-instance guard comes first: a second launch needs only the session bus, so it
  // hands over even from a terminal without a display.
  if (auto guard = become_the_instance(); !guard) return fail(guard.error());
  // Only the instance opens the display, holding the name meanwhile, so a launch made now hands
  // over to it. GTK would end the process itself when it cannot reach the display; this way the
  // failure is reported like the others.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

  std::string entry_name = autostart_settings_.entry_name.empty() ? context_.package.name
                                                                  : autostart_settings_.entry_name;
  autostart_ = std::make_unique<XdgAutostart>(entry_name,
                                              executable_path().value_or(std::filesystem::path()));

  struct Self : RunningApp {
    DesktopApp* app;
    int run(RunEventHandler on_event) override { return app->run(std::move(on_event)); }
  };
  auto self = std::make_unique<Self>();
  self->app = this;
  return std::unique_ptr<RunningApp>(std::move(self));
}

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Cancels a cancellable once a point in time has passed, unless it is stopped first. Bounds the
// synchronous calls GApplication makes while it registers, which take no time limit of ours.
class CancelAt {
 public:
  CancelAt(GCancellable* cancellable, std::chrono::steady_clock::time_point deadline)
      : thread_([this, cancellable, deadline] {
          std::unique_lock lock(mutex_);
          if (!stopped_changed_.wait_until(lock, deadline, [this] { return stopped_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~CancelAt() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopped_changed_.notify_one();
    thread_.join();
  }
  CancelAt(const CancelAt&) = delete;
  CancelAt& operator=(const CancelAt&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
  std::thread thread_;
};

// The unique name of the connection that owns `name` now, or the empty text when none does (or
// the bus cannot say in time).
std::string name_owner(GDBusConnection* connection, const char* name, int timeout_ms,
                       GCancellable* cancellable) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kBusName, kBusPath, kBusName, "GetNameOwner", g_variant_new("(s)", name),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable, nullptr);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string text = owner ? owner : "";
  g_variant_unref(reply);
  return text;
}

// The call got no answer: its own timeout, the limit of the whole launch, or the bus saying that
// no reply came.
bool not_answered(const ErrorHolder& error) {
  return error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

}  // namespace

Result<void> DesktopApp::become_the_instance() {
  // One plain application, which needs no display, takes the name and keeps it for the whole
  // run: it runs the loop and receives later launches on the main thread. The name is never
  // given up and taken again, so no launch can find it free while this instance starts.
  //
  // A launch that finds another instance hands over to it and ends with 0. It waits for that
  // instance at most kHandOverLimit in all: one that is still starting answers well within it,
  // one that is stopped or wedged (or another program holding the name) does not, and the
  // launch then ends with 101. Whenever the owner of the name ends or changes before it takes
  // the launch over, the name has come free: the launch tries again to become the instance
  // itself, as many times as that happens within the same limit, so it is never left without an
  // instance while the name keeps coming free.
  constexpr auto kHandOverLimit = std::chrono::seconds(60);
  // What a bus daemon that works needs for a question of its own, many times over.
  constexpr int kBusQuestionMs = 10'000;
  const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  auto remaining_ms = [deadline] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  CancelAt bound(cancellable.get(), deadline);
  const char* name = context_.config.identifier.c_str();

  // GApplication uses the process's shared session connection; asking it first tells a bus that
  // cannot be reached from an instance that does not answer.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), nullptr));
  if (!bus) return fail("the single-instance guard needs the session bus, which cannot be reached");

  auto current_owner = [&] {
    return name_owner(bus.get(), name, std::clamp(remaining_ms(), 1, kBusQuestionMs),
                      cancellable.get());
  };

  const std::string no_answer = "the running instance does not answer";
  const std::string ended = "the running instance ended before it took this launch over";
  std::string failure = no_answer;
  while (remaining_ms() > 0) {
    std::string owner_before = current_owner();
    GObjectPtr<GApplication> application(
        g_application_new(name, G_APPLICATION_HANDLES_COMMAND_LINE));
    if (!application) return fail("the application identifier is not valid");
    ErrorHolder error;
    if (!g_application_register(application.get(), cancellable.get(), error.out())) {
      // The owner was asked for its actions and did not answer in time (one still starting may
      // answer the next time), or the limit is up.
      if (not_answered(error)) {
        failure = no_answer;
        continue;
      }
      std::string owner_now = current_owner();
      if (owner_now.empty() || owner_now != owner_before) {
        failure = ended;
        continue;
      }
      return fail("the running instance refused this launch");
    }
    // Without the session bus GApplication silently runs as a lone instance; a second launch
    // would then start a second runner, so this is a failure to build.
    if (!g_application_get_dbus_connection(application.get())) {
      return fail("the single-instance guard needs the session bus, which cannot be reached");
    }
    if (!g_application_get_is_remote(application.get())) {
      g_signal_connect(application.get(), "command-line", G_CALLBACK(on_command_line), this);
      application_ = std::move(application);
      return {};
    }
    // The hand-over is asked of the owner's own connection, so that an owner which ends while
    // it is asked shows as such and is never mistaken for one that took the name after it. The
    // call carries what is left of the limit as its own timeout.
    std::string owner = current_owner();
    if (owner.empty()) {
      failure = ended;
      continue;
    }
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("aay"));
    // Only the program's name goes along: options meant for the toolkit must change nothing.
    if (program_name_only() > 0) g_variant_builder_add(&arguments, "^ay", argv_[0]);
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
    GCharPtr cwd(g_get_current_dir());
    g_variant_builder_add(&platform_data, "{sv}", "cwd", g_variant_new_bytestring(cwd.get()));
    // The object GApplication serves the instance at: the identifier as a path.
    std::string path = "/" + context_.config.identifier;
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    ErrorHolder call_error;
    // This launch takes no printed output back, so it names no object of its own for it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), owner.c_str(), path.c_str(), "org.gtk.Application", "CommandLine",
        g_variant_new("(oaaya{sv})", "/", &arguments, &platform_data), G_VARIANT_TYPE("(i)"),
        G_DBUS_CALL_FLAGS_NONE, std::max(remaining_ms(), 1), cancellable.get(), call_error.out());
    if (reply) {
      g_variant_unref(reply);
      end_process(0);
    }
    if (not_answered(call_error)) {
      failure = no_answer;
      continue;
    }
    std::string owner_now = current_owner();
    if (owner_now != owner) {
      failure = ended;
      continue;
    }
    return fail("the running instance refused this launch");
  }
  return fail(failure);
}

int DesktopApp::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  // The toolkit never sees the launch's arguments: they change nothing.
  g_application_run(application_.get(), program_name_only(), argv_);
  loop_ended_ = true;
  if (on_event_) on_event_(*this, RunEvent::exit);
  return exit_code_;
}

int DesktopApp::on_command_line(GApplication*, GApplicationCommandLine* command_line,
                                gpointer data) {
  auto* self = static_cast<DesktopApp*>(data);
  // The instance's own launch arrives first, from g_application_run, before the loop turns.
  if (!g_application_command_line_get_is_remote(command_line)) {
    if (!self->ready_) {
      self->ready_ = true;
      self->on_ready();
    }
    return 0;
  }
  std::vector<std::string> args;
  int count = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &count);
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (self->on_second_instance_) self->on_second_instance_(*self, args, cwd ? cwd : "");
  return 0;
}

void DesktopApp::on_ready() {
  // The window closes only by hiding; the application must outlive a hidden window.
  g_application_hold(application_.get());
  // A logout or a kill from a terminal ends the run like the quit item does, so the exit
  // event stops the runner instead of leaving it behind.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          static_cast<DesktopApp*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  if (context_.config.windows.empty()) {
    std::cerr << "error while setting up Varnel: the configuration has no window\n";
    end_process(101);
  }
  auto window = std::make_shared<WebWindow>(*this, context_.config.windows.front());
  window->connect();
  {
    std::lock_guard lock(windows_mutex_);
    main_window_ = window;
  }
  const auto& config = context_.config.windows.front();
  window->load_url(std::string("http://varnel.localhost/") + config.url);
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(window->gtk_window()));

  if (setup_) {
    auto result = setup_(*this);
    if (!result) {
      std::cerr << "error while setting up Varnel: " << result.error() << "\n";
      end_process(101);
    }
  }
  if (on_event_) on_event_(*this, RunEvent::ready);
}

void DesktopApp::end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  finish_runner_log_changes();
  // Detached reader, watcher and update threads may still run; static destructors must not
  // race them, so the process ends here without running them.
  _exit(code);
}

bool DesktopApp::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

bool DesktopApp::post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  if (loop_ended_) return false;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new Task(std::move(fn)),
                             delete_task);
  return true;
}

bool DesktopApp::post_and_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([fn = std::move(fn), done] {
        fn();
        done->set_value();
      })) {
    return false;
  }
  finished.wait();
  return true;
}

std::shared_ptr<Window> DesktopApp::window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (main_window_ && main_window_->label() == label) return main_window_;
  return nullptr;
}

void DesktopApp::request_exit(int code) {
  exit_code_ = code;
  bool delivered = post([this] { g_application_quit(application_.get()); });
  if (!delivered) end_process(code);
}

namespace {

// A message may hold a long unbroken piece (an address, a path): it wraps inside words too, at a
// width any screen holds, instead of widening the dialog past the screen's edge.
void wrap_message_text(GtkWidget* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (!GTK_IS_LABEL(child->data)) continue;
    GtkLabel* label = GTK_LABEL(child->data);
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, 60);
  }
  g_list_free(children);
}

}  // namespace

void DesktopApp::show_message(const MessageDialog& dialog) {
  auto closed = std::make_shared<std::promise<void>>();
  auto finished = closed->get_future();
  bool posted = post([dialog, closed] {
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    wrap_message_text(box);
    auto* keep = new std::shared_ptr<std::promise<void>>(closed);
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
          gtk_widget_destroy(GTK_WIDGET(self));
          if (*promise) {
            (*promise)->set_value();
            promise->reset();
          }
        }),
        keep,
        +[](gpointer data, GClosure*) {
          auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
          // A dialog destroyed without an answer still releases its waiter.
          if (*promise) (*promise)->set_value();
          delete promise;
        },
        GConnectFlags(0));
    gtk_widget_show_all(box);
  });
  if (!posted || on_main_thread()) return;
  finished.wait();
}

Autostart& DesktopApp::autostart() {
  return *autostart_;
}

Result<std::shared_ptr<MenuItem>> DesktopApp::create_menu_item(const std::string& id,
                                                               const std::string& text,
                                                               bool enabled, bool check_item,
                                                               bool checked) {
  return make_menu_item(id, text, enabled, check_item, checked);
}

Result<void> DesktopApp::build_tray(TrayConfig config) {
  auto tray = create_status_notifier(*this, std::move(config));
  if (!tray) return fail(tray.error());
  tray_ = std::move(tray.value());
  return {};
}

Result<void> DesktopApp::open_in_browser(const std::string& address) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {address};
  options.pipe_output = false;
  auto child = spawn_process(options);
  if (!child) return fail(child.error());
  return {};
}

std::optional<std::filesystem::path> DesktopApp::executable_path() {
  return current_executable_path();
}

std::optional<std::filesystem::path> DesktopApp::home_dir() {
  return user_home_dir();
}

void DesktopApp::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

void DesktopApp::handle_page_call(WebWindow& window, const IncomingCall& incoming, bool trusted,
                                  std::unique_ptr<Reply> reply) {
  if (!trusted) {
    reply->reject("this page may not call the application: it was not served by Varnel");
    return;
  }
  const PageCall& call = incoming.call;
  // A name that is not well-formed text equals none of the names, whatever its well-formed part.
  if (!incoming.name_well_formed) {
    reply->reject("command " + printable(call.command) + " not found");
    return;
  }
  if (call.command.rfind("plugin:", 0) == 0) {
    if (!permission_allows(context_.permissions, call.command, window.label(), PageOrigin::local)) {
      reply->reject(permission_refusal(call.command));
      return;
    }
    if (!incoming.args_well_formed) {
      reply->reject(call.command + ": invalid arguments: the text is not well-formed");
      return;
    }
    run_builtin_command(*this, window, call, *reply);
    return;
  }
  // The program's commands take no value from the page; arguments that are not well-formed text
  // are not handed on.
  PageCall without_args{call.command, {}};
  const PageCall& program_call = incoming.args_well_formed ? call : without_args;
  if (!command_handler_ || !command_handler_(*this, program_call, *reply)) {
    reply->reject("command " + printable(call.command) + " not found");
  }
}

void DesktopApp::handle_window_event(WebWindow& window, WindowEvent& event) {
  if (window_event_handler_) window_event_handler_(window, event);
}

}  // namespace gtk
}  // namespace varnel::platform
