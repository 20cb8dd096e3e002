// The tray's menu entries and icon clicks, as the shell hands them to us on the main thread.

#include "shell/tray_actions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "shell/main_window.hpp"
#include "support/fake_app.hpp"
#include "support/process_view.hpp"
#include "tray_test_support.hpp"
#include "updater/install.hpp"

namespace varnel {
namespace {

using testing::FakeApp;
using testing::TrayWorld;

const std::vector<std::string> kShown = {"unminimize", "show", "focus"};

std::shared_ptr<testing::FakeMenuItem> check_item(bool checked) {
  return std::make_shared<testing::FakeMenuItem>("autostart", "로그인할 때 실행", checked);
}

void choose(FakeApp& app, const std::string& id,
            const std::shared_ptr<platform::MenuItem>& autostart_item = nullptr) {
  auto handler = make_tray_menu_handler(autostart_item);
  app.run_on_main([&] { handler(app, id); });
}

void click(FakeApp& app, const platform::TrayEvent& event) {
  app.run_on_main([&] { handle_tray_click(app, event); });
}

testing::FakeAutostart& service_of(FakeApp& app) {
  return static_cast<testing::FakeAutostart&>(app.autostart());
}

// A real process standing in for the runner.
int store_runner_child(FakeApp& app) {
  platform::SpawnOptions options;
  options.program = "sleep";
  options.args = {"30"};
  options.pipe_output = false;
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child.ok()) return -1;
  const int pid = child->pid();
  std::lock_guard lock(app.runner().child->mutex);
  app.runner().child->value.emplace(std::move(child.value()));
  return pid;
}

bool process_gone(int pid) {
  return ::kill(pid, 0) != 0;
}

TEST(TrayClick, OnlyAReleasedLeftClickBringsTheWindowForward) {
  using platform::ButtonState;
  using platform::MouseButton;
  using platform::TrayEventKind;
  const TrayEventKind kinds[] = {TrayEventKind::click, TrayEventKind::double_click,
                                 TrayEventKind::enter, TrayEventKind::move, TrayEventKind::leave};
  const MouseButton buttons[] = {MouseButton::left, MouseButton::right, MouseButton::middle};
  const ButtonState states[] = {ButtonState::down, ButtonState::up};
  for (auto kind : kinds) {
    for (auto button : buttons) {
      for (auto state : states) {
        SCOPED_TRACE(::testing::Message()
                     << "kind " << static_cast<int>(kind) << " button " << static_cast<int>(button)
                     << " state " << static_cast<int>(state));
        FakeApp app;
        ASSERT_TRUE(app.main_window()->hide().ok());
        click(app, {kind, button, state});
        const bool shows =
            kind == TrayEventKind::click && button == MouseButton::left && state == ButtonState::up;
        auto calls = app.main_window()->calls();
        calls.erase(calls.begin());  // our own hide
        EXPECT_EQ(calls, shows ? kShown : std::vector<std::string>{});
        EXPECT_EQ(app.main_window()->visible(), shows);
      }
    }
  }
}

TEST(TrayMenu, OpenShowsTheWindowAndLoadsTheHub) {
  TrayWorld world;
  FakeApp app;
  choose(app, "open");
  auto expected = kShown;
  expected.push_back("load http://127.0.0.1:9/hub/");
  EXPECT_EQ(app.main_window()->calls(), expected);
}

TEST(TrayMenu, OpenWithAHubThatIsNoUrlStillShowsTheWindow) {
  TrayWorld world;
  testing::ScopedEnv hub("VARNEL_HUB", std::string("http://[broken"));
  FakeApp app;
  choose(app, "open");
  EXPECT_EQ(app.main_window()->calls(), kShown);
}

TEST(TrayMenu, StatusShowsTheWindowOnTheStatusPageToStay) {
  TrayWorld world;
  testing::write_file(world.data_dir() / "runner.json", "{}");
  FakeApp app;
  choose(app, "status");
  auto expected = kShown;
  expected.push_back("load http://varnel.localhost/index.html?stay=1");
  EXPECT_EQ(app.main_window()->calls(), expected);
  EXPECT_EQ(status_page_url(true).href(), "http://varnel.localhost/index.html?stay=1");
}

TEST(TrayMenu, IdsAreComparedWholeAndCaseSensitively) {
  TrayWorld world;
  for (const char* id : {"", "Open", "QUIT", "quit ", " open", "statu", "autostart2", "separator",
                         "updates", "varnel"}) {
    SCOPED_TRACE(id);
    FakeApp app;
    auto item = check_item(false);
    choose(app, id, item);
    EXPECT_TRUE(app.main_window()->calls().empty());
    EXPECT_TRUE(app.exit_requests().empty());
    EXPECT_TRUE(app.dialogs().empty());
    EXPECT_EQ(service_of(app).query_calls.load(), 0);
    EXPECT_EQ(app.runner().generation->load(), 0u);
    EXPECT_FALSE(item->checked());
  }
}

TEST(TrayMenu, AutostartSwitchesTheEntryAndTheMarkFollowsTheSecondAnswer) {
  struct Case {
    const char* name;
    bool enabled;
    bool fail_query;
    bool fail_change;
    bool mark_before;
    int enables;
    int disables;
    bool enabled_after;
    bool mark_after;
  };
  const std::vector<Case> cases = {
      {"off becomes on", false, false, false, false, 1, 0, true, true},
      {"on becomes off", true, false, false, true, 0, 1, false, false},
      // The mark shows the registration, not the click: a refused change keeps it as it was.
      {"refused enable", false, false, true, true, 1, 0, false, false},
      {"refused disable", true, false, true, false, 0, 1, true, true},
      // A question that fails counts as not enabled: enable is tried, the mark ends unset.
      {"no answer", false, true, false, true, 1, 0, true, false},
      {"no answer while on", true, true, false, true, 1, 0, true, false},
      {"failing every time", false, true, true, true, 1, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    auto& service = service_of(app);
    service.enabled = c.enabled;
    service.fail_query = c.fail_query;
    service.fail_change = c.fail_change;
    auto item = check_item(c.mark_before);

    choose(app, "autostart", item);

    EXPECT_EQ(service.query_calls.load(), 2);
    EXPECT_EQ(service.enable_calls.load(), c.enables);
    EXPECT_EQ(service.disable_calls.load(), c.disables);
    EXPECT_EQ(service.enabled.load(), c.enabled_after);
    EXPECT_EQ(item->checked(), c.mark_after);
    EXPECT_TRUE(app.dialogs().empty());
    EXPECT_TRUE(app.main_window()->calls().empty());
  }
}

TEST(TrayMenu, AutostartWithAFailingServiceTriesToEnableEachTime) {
  FakeApp app;
  auto& service = service_of(app);
  service.fail_query = true;
  service.fail_change = true;
  auto item = check_item(true);
  for (int i = 1; i <= 3; ++i) {
    choose(app, "autostart", item);
    EXPECT_EQ(service.enable_calls.load(), i);
    EXPECT_FALSE(item->checked());
  }
  EXPECT_EQ(service.disable_calls.load(), 0);
}

TEST(TrayMenu, AutostartIgnoresAMarkThatCannotBeSet) {
  FakeApp app;
  auto item = check_item(false);
  item->fail_set_checked = true;
  choose(app, "autostart", item);
  EXPECT_TRUE(service_of(app).enabled.load());
  EXPECT_FALSE(item->checked());
  // And without a handle of the item at all, the entry is still switched.
  choose(app, "autostart", nullptr);
  EXPECT_FALSE(service_of(app).enabled.load());
}

TEST(TrayMenu, UpdateRunsEachChoiceAsItsOwnCheckSideBySide) {
  TrayWorld world;
  // The checks' threads keep the handle; see long_lived_app.
  FakeApp& app = testing::long_lived_app([](FakeApp& app) { app.set_time_scale(0.001); });
  // Outlives the test with the application: the checks' threads leave the dialog after it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  // Each interactive check against an update host where nothing listens ends in its dialog;
  // both dialogs open before either is closed, so neither check waited for the other.
  app.on_dialog = [gate](const platform::MessageDialog&) {
    std::unique_lock lock(gate->mutex);
    ++gate->inside;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->release; });
  };

  const std::size_t threads_before = testing::transient_threads();
  choose(app, "update");
  choose(app, "update");  // the handler came back at once: the first check is still running

  {
    std::unique_lock lock(gate->mutex);
    EXPECT_TRUE(
        gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->inside == 2; }));
    gate->release = true;
  }
  gate->changed.notify_all();
  EXPECT_EQ(app.dialogs().size(), 2u);
  EXPECT_TRUE(app.exit_requests().empty());
  // Both checks end once their dialogs are closed. Waited for, so that the process does not
  // exit while a check's thread is still releasing what it held.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::transient_threads() > threads_before &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(testing::transient_threads(), threads_before) << "a check's thread did not end";
}

TEST(TrayMenu, QuitStopsTheRunnerAndExitsWithZero) {
  TrayWorld world;
  // A download that is no longer newer: the quit clears it on the way, and installs nothing.
  world.add_pending_update("0.1.6");
  FakeApp app;
  const int pid = store_runner_child(app);
  ASSERT_GT(pid, 0);

  choose(app, "quit");

  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  EXPECT_FALSE(app.runner().child->value.has_value());
  EXPECT_EQ(app.runner().generation->load(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return process_gone(pid); }));
  EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "updates"));
  EXPECT_FALSE(std::filesystem::exists(world.root() / "args"));
  EXPECT_TRUE(app.dialogs().empty());
}

TEST(TrayMenu, QuitStartsAPendingInstallerSilentlyWithoutWaitingOrRelaunching) {
  TrayWorld world;
  world.add_pending_update("0.1.7");
  testing::write_file(world.program(),
                      "#!/bin/sh\ntouch '" + (world.root() / "relaunched").string() + "'\n", true);
  FakeApp app;
  app.set_executable_path(world.program());
  const int pid = store_runner_child(app);
  ASSERT_GT(pid, 0);

  choose(app, "quit");

  // Back from the handler while the installer still waits for its release.
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  EXPECT_FALSE(app.runner().child->value.has_value());
  EXPECT_TRUE(testing::eventually([&] { return process_gone(pid); }));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(world.root() / "args"); }));
  EXPECT_FALSE(std::filesystem::exists(world.root() / "finished"));
  EXPECT_EQ(testing::read_file(world.root() / "args"), "/S\n");
  // Its own session: it outlives the program's process group.
  ASSERT_TRUE(
      testing::eventually([&] { return !testing::read_file(world.root() / "session").empty(); }));
  std::istringstream session(testing::read_file(world.root() / "session"));
  long own_pid = 0, parent_pid = 0, session_id = 0;
  session >> own_pid >> parent_pid >> session_id;
  EXPECT_EQ(own_pid, session_id);
  // Started by us directly, not by a shell line that would start the program again after it.
  EXPECT_EQ(parent_pid, static_cast<long>(::getpid()));

  testing::write_file(world.root() / "release", "");
  ASSERT_TRUE(
      testing::eventually([&] { return std::filesystem::exists(world.root() / "finished"); }));
  EXPECT_FALSE(std::filesystem::exists(world.root() / "relaunched"));
  // The download stays for the installer; nothing was removed.
  EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "updates" / "pending.json"));
}

TEST(TrayMenu, QuitStartsNoSecondInstallerBesideOneThatStillRuns) {
  TrayWorld world;
  const auto installer = world.add_pending_update("0.1.7");
  const auto held = world.hold_install_lock(installer);
  FakeApp app;
  choose(app, "quit");
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  // Time enough for a started installer to leave its mark.
  EXPECT_FALSE(testing::eventually([&] { return std::filesystem::exists(world.root() / "args"); },
                                   std::chrono::seconds(2)));
}

TEST(TrayMenu, QuitExitsAllTheSameWhenTheInstallerCannotStart) {
  TrayWorld world;
  world.add_pending_update("0.1.7", /*installer_runnable=*/false);
  FakeApp app;
  choose(app, "quit");
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(app.dialogs().empty());
}

}  // namespace
}  // namespace varnel
