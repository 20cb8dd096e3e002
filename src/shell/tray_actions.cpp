#include "shell/tray_actions.hpp"

#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "runner/runner.hpp"
#include "shell/main_window.hpp"
#include "shell/setup.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"
#include "updater/update_check.hpp"

namespace varnel {

namespace {

bool autostart_enabled(platform::Autostart& service) {
  const auto answer = service.is_enabled();
  return answer.ok() && answer.value();
}

// The mark always shows the service's answer after the change, whatever the click itself did
// to it: a service that refuses every change leaves it as the registration really is.
void toggle_autostart(platform::App& app, platform::MenuItem* item) {
  auto& service = app.autostart();
  if (autostart_enabled(service)) {
    (void)service.disable();
  } else {
    (void)service.enable();
  }
  const bool now = autostart_enabled(service);
  if (item) (void)item->set_checked(now);
}

void quit(platform::App& app) {
  kill_runner(app);
  // A start that fails changes nothing about quitting.
  if (auto pending = load_pending_update(app)) start_installer_alone(pending->installer);
  app.request_exit(0);
}

void start_interactive_check(platform::App& app) {
  try {
    std::thread([&app] { check_for_update_now(app); }).detach();
  } catch (const std::system_error& error) {
    // Without a thread the program cannot go on working as promised.
    std::cerr << "varnel: the update check could not be started: " << error.what() << '\n';
    app.request_exit(101);
  }
}

}  // namespace

void handle_tray_menu(platform::App& app, const std::string& item_id,
                      const std::shared_ptr<platform::MenuItem>& autostart_item) {
  if (item_id == kTrayOpenId) {
    show_main_window(app);
    (void)open_hub(app);
  } else if (item_id == kTrayStatusId) {
    show_main_window(app);
    navigate_main_window(app, status_page_url(true));
  } else if (item_id == kTrayAutostartId) {
    toggle_autostart(app, autostart_item.get());
  } else if (item_id == kTrayUpdateId) {
    start_interactive_check(app);
  } else if (item_id == kTrayQuitId) {
    quit(app);
  }
}

std::function<void(platform::App&, const std::string&)> make_tray_menu_handler(
    std::shared_ptr<platform::MenuItem> autostart_item) {
  return [autostart_item = std::move(autostart_item)](platform::App& app, const std::string& id) {
    handle_tray_menu(app, id, autostart_item);
  };
}

void handle_tray_click(platform::App& app, const platform::TrayEvent& event) {
  if (event.kind == platform::TrayEventKind::click && event.button == platform::MouseButton::left &&
      event.state == platform::ButtonState::up) {
    show_main_window(app);
  }
}

}  // namespace varnel
