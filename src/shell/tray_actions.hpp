#pragma once
// What the tray's menu entries and the icon's clicks do. Both run on the main thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/app.hpp"

namespace varnel {

// Acts on the chosen menu entry by its exact id; unknown ids do nothing. `autostart_item` is
// the menu's start-at-login check item, whose mark the autostart entry sets.
void handle_tray_menu(platform::App& app, const std::string& item_id,
                      const std::shared_ptr<platform::MenuItem>& autostart_item);

// The menu handler as the tray takes it, holding its own handle of the check item.
std::function<void(platform::App&, const std::string&)> make_tray_menu_handler(
    std::shared_ptr<platform::MenuItem> autostart_item);

// A left click, once released, brings the main window forward; every other event does nothing.
void handle_tray_click(platform::App& app, const platform::TrayEvent& event);

}  // namespace varnel
