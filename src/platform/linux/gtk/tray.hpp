#pragma once
// The tray icon: a StatusNotifierItem on the session bus with its menu exported through
// libdbusmenu. The desktop's notification-area host draws the icon, opens the menu on the right
// button and tells us about clicks; we never draw anything ourselves.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace varnel::platform::gtk {

// A new menu entry. It belongs to no menu until a status notifier is built with it; the handle
// stays usable (and changes show in the exported menu) for as long as any copy is held.
// Main thread only.
Result<std::shared_ptr<MenuItem>> make_menu_item(const std::string& id, const std::string& text,
                                                 bool enabled, bool check_item, bool checked);

// The StatusNotifierItem pixmap form of an icon: 4 bytes per pixel, alpha, red, green, blue
// (ARGB32 in network byte order). Empty when the pixel data does not match the size.
std::vector<std::uint8_t> icon_to_argb32(const Icon& icon);

// What the notification-area host sees of the tray icon. Holds the bus name, the exported
// objects and the watches; the destructor withdraws all of them.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  // The object path of the exported menu.
  virtual const std::string& menu_path() const = 0;
  // The well-known bus name the item owns ("org.kde.StatusNotifierItem-<pid>-<n>").
  virtual const std::string& bus_name() const = 0;
  // Changes the tooltip's title and tells the host (NewToolTip).
  virtual void set_tooltip(const std::string& text) = 0;
};

// Exports the item and its menu and registers them with the host's watcher, now or whenever a
// watcher appears; no watcher yet is not a failure. The handlers of the config are called on
// the main thread with `app`, which must outlive the result. Fails without a session bus or
// when a menu entry is not one made by make_menu_item. Main thread only.
Result<std::unique_ptr<StatusNotifier>> create_status_notifier(App& app, TrayConfig config);

}  // namespace varnel::platform::gtk
