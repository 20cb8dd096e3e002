#pragma once
// The application handle: everything the program's logic reaches of the desktop shell.
// One GTK implementation (platform/linux/gtk) and one fake for unit tests (tests/support).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace varnel {

struct Runner;
struct UpdateItem;
struct AppContext;

namespace platform {

// An image as 4 bytes per pixel (red, green, blue, alpha), rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A handle of one entry of the tray menu. Copies share the one item: a text or check mark
// set through any copy shows in the menu at once. Setters run on the main thread.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
  virtual bool checked() const = 0;
  virtual Result<void> set_checked(bool checked) = 0;
};

enum class MenuEntryKind { item, check_item, separator };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  std::shared_ptr<MenuItem> item;  // absent for a separator
};

struct Menu {
  std::vector<MenuEntry> entries;
};

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

class App;

struct TrayConfig {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = false;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayEvent&)> on_event;
};

// The one window's operations; every call runs on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void load_url(const std::string& href) = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual Result<void> hide() = 0;
};

struct MessageDialog {
  std::string title;
  std::string text;
};

// Start-at-login registration under the product name, launching the program without arguments.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

// The pending answer of one page call. Exactly one of the two is called, once.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string text) = 0;
};

struct PageCall {
  std::string command;
  std::string args_json;  // what the page passed, as JSON text
};

class App {
 public:
  virtual ~App() = default;

  // Managed state and the compiled-in context; they live as long as the application.
  virtual Runner& runner() = 0;
  virtual UpdateItem& update_item() = 0;
  virtual const AppContext& context() const = 0;

  virtual bool on_main_thread() const = 0;
  // Runs fn on the main thread: during the call when already there, otherwise queued without
  // waiting. False when the run loop can no longer take it.
  virtual bool post(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits until it has run. False when it could not be handed over.
  virtual bool post_and_wait(std::function<void()> fn) = 0;

  // The window with that label, or null. Callable from any thread; its operations are not.
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;

  // Ends the run loop with the code; callable from any thread.
  virtual void request_exit(int code) = 0;

  // Opened by the main thread; the calling thread waits until the user has closed it.
  // Never called on the main thread.
  virtual void show_message(const MessageDialog& dialog) = 0;

  virtual Autostart& autostart() = 0;

  // Tray and menu (main thread).
  virtual Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id,
                                                             const std::string& text, bool enabled,
                                                             bool check_item, bool checked) = 0;
  virtual Result<void> build_tray(TrayConfig config) = 0;

  // Hands the address, whole and as one argument, to the system's URL opener.
  virtual Result<void> open_in_browser(const std::string& address) = 0;

  // Path services.
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  virtual std::optional<std::filesystem::path> home_dir() = 0;

  // Sleeps of the runner watcher and the update loop, so tests can run time fast.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

}  // namespace platform
}  // namespace varnel
