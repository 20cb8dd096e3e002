// The real program in a real X server with a private session bus: one instance, its window, the
// close that only hides, the second launch that hands over, start-up failure and the status page.

#include <gtest/gtest.h>
#include <signal.h>

#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

constexpr auto kStart = 60s;

class ShellTest : public ::testing::Test {
 protected:
  std::unique_ptr<Launched> start(const std::map<std::string, std::optional<std::string>>& extra = {},
                                  const std::vector<std::string>& args = {},
                                  const std::string& name = "varnel") {
    auto changes = sandbox.env(hub.url());
    for (const auto& [key, value] : extra) changes[key] = value;
    std::vector<std::string> argv{varnel_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Launched>(argv, environment_with(changes), sandbox.root.path(), name);
  }

  std::string wait_for_window(Launched& program) {
    return wait_for_program_window(program, kStart);
  }

  Sandbox sandbox;
  HttpServer hub{"<!doctype html><title>Hub</title><p>hub"};
};

TEST_F(ShellTest, FirstLaunchMapsOneWindowAndSecondLaunchHandsOver) {
  auto first = start();
  std::string window = wait_for_window(*first);
  ASSERT_FALSE(window.empty()) << first->err();
  EXPECT_EQ(viewable_windows("Varnel").size(), 1u);

  // A close request hides the window; the process stays.
  run_capture(binary_dir().string() + "/tests/fixtures/e2e/x11_close " + window);
  EXPECT_TRUE(wait_until([&] { return !is_viewable(window); }, 20s));
  EXPECT_TRUE(first->running());

  // A second launch, with arguments of its own, exits 0 at once and shows the first window again.
  auto second = start({}, {"--some-argument", "value"}, "second");
  EXPECT_EQ(second->wait_exit(kStart), 0) << second->err();
  EXPECT_TRUE(wait_until([&] { return is_viewable(window); }, 20s));
  EXPECT_EQ(viewable_windows("Varnel").size(), 1u);
  EXPECT_TRUE(windows_of_pid(second->pid()).empty());
  EXPECT_TRUE(first->running());
}

// A logout's SIGTERM ends the run through the exit event: the runner goes with the program.
TEST_F(ShellTest, TerminationStopsTheRunnerAndExitsCleanly) {
  auto program = start();
  ASSERT_FALSE(wait_for_window(*program).empty()) << program->err();
  // The fake runner records its start, then becomes `sleep`; until then it is a shell script
  // whose process name changes as it goes, so wait for the one it ends up as.
  std::vector<pid_t> runners;
  ASSERT_TRUE(wait_until(
      [&] {
        runners.clear();
        for (const auto& child : children_of(program->pid())) {
          if (child.command == "sleep") runners.push_back(child.pid);
        }
        return runners.size() == 1;
      },
      30s))
      << runners.size() << " runners";
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait_exit(30s), 0) << program->err();
  EXPECT_TRUE(wait_until([&] { return ::kill(runners.front(), 0) != 0; }, 10s));
}

TEST_F(ShellTest, NoSessionBusEndsStartUpWith101AndNoWindow) {
  auto program = start({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  EXPECT_EQ(program->wait_exit(kStart), 101);
  EXPECT_NE(program->err().find("error while building Varnel: "), std::string::npos)
      << program->err();
  EXPECT_TRUE(viewable_windows("Varnel").empty());
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir()));
}

TEST_F(ShellTest, StatusPageMovesOnToTheHubWhenTheRunnerIsConnected) {
  auto program = start({{"FAKE_RUNNER_LINES", "@@varnel {\"state\":\"connected\"}"}});
  ASSERT_FALSE(wait_for_window(*program).empty()) << program->err();
  // The page polls runner_status once a second and asks for the hub once it reads "connected".
  EXPECT_TRUE(wait_until([&] { return !hub.requests().empty(); }, 60s)) << program->err();
  EXPECT_EQ(hub.requests().front().rfind("GET / ", 0), 0u);
}

TEST_F(ShellTest, RunnerStartsWithItsCommandLineAndLogsToTheDataDirectory) {
  auto program = start({{"FAKE_RUNNER_LINES", "first line\n@@varnel {\"state\":\"pairing\",\"code\":\"K7\"}"}});
  ASSERT_FALSE(wait_for_window(*program).empty()) << program->err();
  auto log = sandbox.data_dir() / "desktop.log";
  ASSERT_TRUE(wait_until(
      [&] { return read_file(log).find("@@varnel") != std::string::npos; }, 30s));
  EXPECT_EQ(read_file(log),
            "\xEF\xBB\xBF" "first line\n@@varnel {\"state\":\"pairing\",\"code\":\"K7\"}\n");
  std::string record = read_file(sandbox.record_file());
  EXPECT_NE(record.find("cwd=" + (binary_dir() / "resources").string() + "\n"), std::string::npos)
      << record;
  EXPECT_NE(record.find("arg=runner.mjs\narg=--hub\narg=" + hub.url() + "\nVARNEL_STATUS_LINES=1\n"
                        "VARNEL_APP_VERSION=0.1.6\n"),
            std::string::npos)
      << record;
  // Pairing keeps the window on the status page: the hub is never asked for.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ShellTest, RunnerConfigLoadsTheHubAtOnce) {
  write_file(sandbox.data_dir() / "runner.json", "{}");
  auto program = start();
  ASSERT_FALSE(wait_for_window(*program).empty()) << program->err();
  EXPECT_TRUE(wait_until([&] { return !hub.requests().empty(); }, 30s)) << program->err();
}

// Screenshots of the real window for review (build/screenshots), in the light and the dark
// scheme; the page's background colour shows which palette the page chose.
TEST_F(ShellTest, StatusPageFollowsTheLightAndDarkScheme) {
  auto shots = binary_dir() / "screenshots";
  std::filesystem::create_directories(shots);
  struct Case {
    const char* name;
    std::optional<std::string> theme;
    const char* background;
  } cases[] = {{"light", std::nullopt, "srgb(247,247,245)"},
               {"dark", "Adwaita:dark", "srgb(23,25,24)"}};
  for (const auto& c : cases) {
    auto program = start({{"GTK_THEME", c.theme}, {"FAKE_RUNNER_LINES", "first runner line"}}, {},
                         c.name);
    std::string window = wait_for_window(*program);
    ASSERT_FALSE(window.empty()) << program->err();
    auto file = shots / (std::string("status-") + c.name + ".png");
    std::string pixel;
    // The page paints after the window maps; wait for its palette.
    wait_until(
        [&] {
          run_capture("import -window " + window + " " + file.string() + " 2>/dev/null");
          pixel = run_capture("convert " + file.string() + " -format '%[pixel:p{5,5}]' info: 2>/dev/null");
          return pixel == c.background;
        },
        30s, 500ms);
    EXPECT_EQ(pixel, c.background) << c.name;
    program->kill_and_wait();
    wait_until([] { return viewable_windows("Varnel").empty(); }, 10s);
  }
}

}  // namespace
}  // namespace varnel::e2e
