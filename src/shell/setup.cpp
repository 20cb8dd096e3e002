#include "shell/setup.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "context/context.hpp"
#include "runner/runner.hpp"
#include "shell/main_window.hpp"
#include "shell/settings.hpp"
#include "shell/tray_actions.hpp"
#include "shell/update_item.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"
#include "updater/update_check.hpp"

namespace varnel {

namespace {

Result<std::shared_ptr<platform::MenuItem>> plain_item(platform::App& app, const char* id,
                                                       const char* text) {
  return app.create_menu_item(id, text, true, false, false);
}

}  // namespace

Result<void> setup_app(platform::App& app) {
  auto open = plain_item(app, kTrayOpenId, kTrayOpenText);
  if (!open) return fail(open.error());
  auto status = plain_item(app, kTrayStatusId, kTrayStatusText);
  if (!status) return fail(status.error());

  // A service that cannot answer leaves the mark off; nothing is shown.
  const auto enabled = app.autostart().is_enabled();
  const bool autostart_on = enabled.ok() && enabled.value();
  auto autostart =
      app.create_menu_item(kTrayAutostartId, kTrayAutostartText, true, true, autostart_on);
  if (!autostart) return fail(autostart.error());

  auto update = plain_item(app, kTrayUpdateId, kTrayUpdateText);
  if (!update) return fail(update.error());
  auto quit = plain_item(app, kTrayQuitId, kTrayQuitText);
  if (!quit) return fail(quit.error());

  auto menu = std::make_shared<platform::Menu>();
  menu->entries = {
      {platform::MenuEntryKind::item, open.value()},
      {platform::MenuEntryKind::item, status.value()},
      {platform::MenuEntryKind::check_item, autostart.value()},
      {platform::MenuEntryKind::item, update.value()},
      {platform::MenuEntryKind::separator, nullptr},
      {platform::MenuEntryKind::item, quit.value()},
  };

  // Stored before the icon exists, so the updater never finds the menu without its item.
  {
    auto& slot = app.update_item();
    std::lock_guard lock(slot.mutex);
    slot.item = update.value();
  }

  const auto& context = app.context();
  if (!context.default_window_icon) return fail("app icon");
  platform::TrayConfig tray;
  tray.id = kTrayIconId;
  tray.icon = *context.default_window_icon;
  tray.tooltip = "Varnel " + context.package.version.text();
  tray.menu = std::move(menu);
  tray.menu_on_left_click = false;
  tray.on_menu = make_tray_menu_handler(autostart.value());
  tray.on_event = handle_tray_click;
  if (auto built = app.build_tray(std::move(tray)); !built) return built;

  if (auto pending = load_pending_update(app)) {
    if (install_pending_update_at_start(app, *pending)) return {};
  }

  // A hub address that is not a URL leaves the window on the status page.
  if (has_runner_config(app)) (void)open_hub(app);
  spawn_runner(app, false);

  try {
    std::thread([&app] { update_check_loop(app); }).detach();
  } catch (const std::system_error& error) {
    return fail(std::string("the periodic update thread could not be started: ") + error.what());
  }
  return {};
}

}  // namespace varnel
