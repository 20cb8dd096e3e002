// The setup hook: the tray menu and icon it asks the shell for, what stops it, and the start-up
// branch it takes.

#include "shell/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "runner/runner.hpp"
#include "shell/main_window.hpp"
#include "shell/tray_actions.hpp"
#include "support/fake_app.hpp"
#include "tray_test_support.hpp"
#include "updater/install.hpp"

namespace varnel {
namespace {

using testing::FakeApp;
using testing::long_lived_app;
using testing::TrayWorld;

Result<void> run_setup(FakeApp& app) {
  Result<void> result = fail("setup did not run");
  app.run_on_main([&] { result = setup_app(app); });
  return result;
}

std::string runner_status(FakeApp& app) {
  std::lock_guard lock(app.runner().state->mutex);
  return app.runner().state->value.status;
}

bool periodic_check_started(const FakeApp& app) {
  for (auto sleep : app.sleeps()) {
    if (sleep == std::chrono::seconds(15)) return true;
  }
  return false;
}

void stop_runner(FakeApp& app) {
  app.run_on_main([&] { kill_runner(app); });
}

FakeApp& app_in(const TrayWorld& world) {
  return long_lived_app([&](FakeApp& app) { app.set_executable_path(world.program()); });
}

TEST(SetupApp, BuildsTheSixEntryMenuAndTheIcon) {
  TrayWorld world;
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());

  struct Expected {
    platform::MenuEntryKind kind;
    const char* id;
    const char* text;
  };
  const std::vector<Expected> expected = {
      {platform::MenuEntryKind::item, "open", "Varnel 열기"},
      {platform::MenuEntryKind::item, "status", "PC 연결 상태"},
      {platform::MenuEntryKind::check_item, "autostart", "로그인할 때 실행"},
      {platform::MenuEntryKind::item, "update", "업데이트 확인"},
      {platform::MenuEntryKind::separator, nullptr, nullptr},
      {platform::MenuEntryKind::item, "quit", "종료"},
  };
  auto tray = app.tray();
  ASSERT_TRUE(tray.has_value());
  ASSERT_TRUE(tray->menu);
  const auto& entries = tray->menu->entries;
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
    if (!expected[i].id) {
      EXPECT_FALSE(entries[i].item);
      continue;
    }
    ASSERT_TRUE(entries[i].item);
    EXPECT_EQ(entries[i].item->id(), expected[i].id);
    EXPECT_EQ(entries[i].item->text(), expected[i].text);
  }

  // Created in menu order, all enabled, only the start-at-login entry with a check mark.
  std::vector<std::string> created;
  for (const auto& item : app.menu_items()) {
    created.push_back(item->id());
    EXPECT_TRUE(item->enabled) << item->id();
    EXPECT_EQ(item->check_item, item->id() == "autostart") << item->id();
  }
  EXPECT_EQ(created, (std::vector<std::string>{"open", "status", "autostart", "update", "quit"}));

  EXPECT_EQ(tray->id, "varnel");
  EXPECT_EQ(tray->tooltip, "Varnel 0.1.6");
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_TRUE(app.context().default_window_icon);
  EXPECT_EQ(tray->icon.width, app.context().default_window_icon->width);
  EXPECT_EQ(tray->icon.height, app.context().default_window_icon->height);
  EXPECT_EQ(tray->icon.rgba, app.context().default_window_icon->rgba);
  EXPECT_TRUE(tray->on_menu);
  EXPECT_TRUE(tray->on_event);
  stop_runner(app);
}

TEST(SetupApp, StoresTheUpdateItemBeforeTheIconIsBuilt) {
  TrayWorld world;
  FakeApp& app = app_in(world);
  std::shared_ptr<platform::MenuItem> stored_at_build;
  app.on_build_tray = [&](const platform::TrayConfig&) {
    std::lock_guard lock(app.update_item().mutex);
    stored_at_build = app.update_item().item;
  };
  ASSERT_TRUE(run_setup(app).ok());

  ASSERT_TRUE(stored_at_build);
  EXPECT_EQ(stored_at_build->id(), "update");
  // The stored handle is the menu's own entry, so a retitling shows in the menu.
  auto tray = app.tray();
  ASSERT_TRUE(tray && tray->menu);
  EXPECT_EQ(stored_at_build.get(), tray->menu->entries[3].item.get());
  stop_runner(app);
}

TEST(SetupApp, CheckMarkStartsFromTheStartAtLoginService) {
  struct Case {
    const char* name;
    bool enabled;
    bool fail_query;
    bool mark;
  };
  const std::vector<Case> cases = {
      {"enabled", true, false, true},
      {"disabled", false, false, false},
      {"service cannot answer", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayWorld world;
    FakeApp& app = app_in(world);
    auto& service = static_cast<testing::FakeAutostart&>(app.autostart());
    service.enabled = c.enabled;
    service.fail_query = c.fail_query;
    ASSERT_TRUE(run_setup(app).ok());

    auto items = app.menu_items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[2]->id(), "autostart");
    EXPECT_EQ(items[2]->checked(), c.mark);
    // Asking is all the hook does with the service.
    EXPECT_EQ(service.query_calls.load(), 1);
    EXPECT_EQ(service.enable_calls.load(), 0);
    EXPECT_EQ(service.disable_calls.load(), 0);
    stop_runner(app);
  }
}

TEST(SetupApp, ACreationThatFailsStopsTheHookWithItsError) {
  struct Case {
    const char* failing_id;  // null: the tray icon fails
    std::vector<std::string> created;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"open", {}, "menu item refused"},
      {"status", {"open"}, "menu item refused"},
      {"autostart", {"open", "status"}, "menu item refused"},
      {"update", {"open", "status", "autostart"}, "menu item refused"},
      {"quit", {"open", "status", "autostart", "update"}, "menu item refused"},
      {nullptr, {"open", "status", "autostart", "update", "quit"}, "tray refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_id ? c.failing_id : "tray");
    TrayWorld world;
    FakeApp app;
    app.set_executable_path(world.program());
    if (c.failing_id) {
      app.fail_menu_item_id = c.failing_id;
    } else {
      app.fail_tray = true;
    }
    world.add_pending_update("0.1.7");

    auto result = run_setup(app);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);

    std::vector<std::string> created;
    for (const auto& item : app.menu_items()) created.push_back(item->id());
    EXPECT_EQ(created, c.created);
    EXPECT_FALSE(app.tray().has_value());
    // Nothing of the start-up branch ran: no install, no runner, no hub.
    EXPECT_TRUE(app.exit_requests().empty());
    EXPECT_EQ(app.runner().generation->load(), 0u);
    EXPECT_TRUE(app.main_window()->calls().empty());
    EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "updates" / "pending.json"));
  }
}

TEST(SetupApp, WithoutAWindowIconFailsWithAppIcon) {
  TrayWorld world;
  AppContext context = build_app_context(PageTable{});
  context.default_window_icon.reset();
  FakeApp app(std::move(context));
  app.set_executable_path(world.program());

  auto result = run_setup(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "app icon");
  EXPECT_FALSE(app.tray().has_value());
  EXPECT_EQ(app.runner().generation->load(), 0u);
  EXPECT_TRUE(app.sleeps().empty());
}

TEST(SetupApp, WithoutRunnerConfigStartsTheRunnerAndThePeriodicCheckOnTheStatusPage) {
  TrayWorld world;
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());

  EXPECT_TRUE(app.main_window()->loads().empty());
  EXPECT_EQ(runner_status(app), "starting");
  EXPECT_EQ(app.runner().generation->load(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return periodic_check_started(app); }));
  EXPECT_TRUE(app.exit_requests().empty());
  stop_runner(app);
}

TEST(SetupApp, RunnerConfigLoadsTheHubBeforeTheRunnerStarts) {
  TrayWorld world;
  testing::write_file(world.data_dir() / "runner.json", "{}");
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());

  EXPECT_EQ(app.main_window()->loads(), std::vector<std::string>{"http://127.0.0.1:9/hub/"});
  EXPECT_EQ(runner_status(app), "starting");
  EXPECT_TRUE(testing::eventually([&] { return periodic_check_started(app); }));
  stop_runner(app);
}

TEST(SetupApp, RunnerConfigWithAHubThatIsNoUrlKeepsTheStatusPageAndStartsTheRunner) {
  TrayWorld world;
  testing::ScopedEnv hub("VARNEL_HUB", std::string("not a url"));
  testing::write_file(world.data_dir() / "runner.json", "{}");
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());

  EXPECT_TRUE(app.main_window()->loads().empty());
  EXPECT_EQ(runner_status(app), "starting");
  EXPECT_TRUE(testing::eventually([&] { return periodic_check_started(app); }));
  stop_runner(app);
}

// Started again by an install whose installer left the same update pending: no second install.
TEST(SetupApp, AnInstallThatDidNotTakeIsReportedOnceAndTheStartGoesOn) {
  TrayWorld world;
  const auto installer = world.add_pending_update("0.1.7");
  set_install_outcome_at_start(InstallOutcome{1, installer});
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());
  set_install_outcome_at_start(std::nullopt);

  EXPECT_TRUE(testing::eventually([&] { return app.dialogs().size() == 1; }));
  ASSERT_EQ(app.dialogs().size(), 1u);
  EXPECT_EQ(app.dialogs()[0].title, "Varnel");
  EXPECT_EQ(app.dialogs()[0].text, "업데이트를 설치하지 못했습니다: the installer " +
                                       installer.string() + " failed with exit status 1");
  EXPECT_TRUE(app.exit_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(world.root() / "args")) << "the installer ran again";
  // The start goes on as if nothing were pending, and the tray offers the update.
  EXPECT_EQ(runner_status(app), "starting");
  EXPECT_TRUE(testing::eventually([&] { return periodic_check_started(app); }));
  auto item = app.update_item().item;
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text(), "업데이트 0.1.7 설치 (다시 시작)");
  EXPECT_TRUE(std::filesystem::exists(installer));
  stop_runner(app);
}

// An installer of the pending update that never ended holds its lock: this start runs no
// second one and starts as usual, offering the update.
TEST(SetupApp, AStartWhileAnInstallerOfThePendingUpdateStillRunsStartsAsUsual) {
  TrayWorld world;
  const auto installer = world.add_pending_update("0.1.7");
  const auto held = world.hold_install_lock(installer);
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());

  EXPECT_TRUE(app.exit_requests().empty());
  EXPECT_EQ(runner_status(app), "starting");
  EXPECT_TRUE(testing::eventually([&] { return periodic_check_started(app); }));
  auto item = app.update_item().item;
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text(), "업데이트 0.1.7 설치 (다시 시작)");
  EXPECT_TRUE(app.dialogs().empty());
  EXPECT_FALSE(std::filesystem::exists(world.root() / "args")) << "a second installer ran";
  EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "updates" / "pending.json"));
  stop_runner(app);
}

// The installer of the pending update has run before and left it pending: a later start runs
// it no more, and offers the update instead; the user choosing it tries again.
TEST(SetupApp, AStartAfterThePendingInstallerHasRunOffersTheUpdateInsteadOfRunningIt) {
  TrayWorld world;
  const auto installer = world.add_pending_update("0.1.7");
  testing::write_file(installer.parent_path() / kInstallStartedName, installer.filename().string());
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());

  EXPECT_TRUE(app.exit_requests().empty());
  EXPECT_EQ(runner_status(app), "starting");
  auto item = app.update_item().item;
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text(), "업데이트 0.1.7 설치 (다시 시작)");
  EXPECT_TRUE(app.dialogs().empty());
  EXPECT_FALSE(std::filesystem::exists(world.root() / "args")) << "the installer ran again";
  EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "updates" / "pending.json"));
  stop_runner(app);
}

// The install at start-up may run only once per process (the installer guards against a second
// one), so this is the one test that reaches it.
TEST(SetupApp, APendingUpdateIsInstalledInsteadOfStartingTheRunner) {
  TrayWorld world;
  testing::write_file(world.data_dir() / "runner.json", "{}");
  world.add_pending_update("0.1.7");
  // What the install starts again once the installer is done.
  testing::write_file(world.program(),
                      "#!/bin/sh\ntouch '" + (world.root() / "relaunched").string() + "'\n", true);
  // The report of an earlier install that names another installer changes nothing.
  set_install_outcome_at_start(InstallOutcome{1, world.data_dir() / "updates" / "other.exe"});
  set_relaunch_waits_for_exit(false);  // this process outlives the install
  FakeApp& app = app_in(world);
  ASSERT_TRUE(run_setup(app).ok());
  set_install_outcome_at_start(std::nullopt);

  ASSERT_TRUE(app.tray().has_value());  // the icon and its menu are there all the same
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(world.root() / "args"); }));
  EXPECT_EQ(testing::read_file(world.root() / "args"), "/S\n");
  testing::write_file(world.root() / "release", "");
  EXPECT_TRUE(
      testing::eventually([&] { return std::filesystem::exists(world.root() / "relaunched"); }));

  // Neither the hub, nor the runner, nor the periodic check.
  EXPECT_TRUE(app.main_window()->loads().empty());
  EXPECT_EQ(runner_status(app), "");
  EXPECT_FALSE(app.runner().child->value.has_value());
  EXPECT_FALSE(periodic_check_started(app));
}

}  // namespace
}  // namespace varnel
