// The real program launched as a user, a script or a hostile hub page would: frames that reach for
// the program's own pages, arguments meant for the toolkit, a second launch without a display,
// and the installed tree.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

constexpr auto kStart = 60s;

std::size_t count_requests(const HttpServer& server, const std::string& prefix) {
  auto requests = server.requests();
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
}

class LaunchTest : public ::testing::Test {
 protected:
  std::unique_ptr<Launched> start(
      const std::vector<std::string>& args = {},
      const std::map<std::string, std::optional<std::string>>& extra = {},
      const std::string& name = "varnel", const fs::path& binary = varnel_binary()) {
    auto changes = sandbox.env(hub->url());
    for (const auto& [key, value] : extra) changes[key] = value;
    std::vector<std::string> argv{binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Launched>(argv, environment_with(changes), sandbox.root.path(), name);
  }

  std::string wait_for_window(Launched& program) {
    return wait_for_program_window(program, kStart);
  }

  std::size_t runner_starts() {
    std::string record = read_file(sandbox.record_file());
    std::size_t starts = 0;
    for (auto at = record.find("cwd="); at != std::string::npos; at = record.find("cwd=", at + 1)) {
      ++starts;
    }
    return starts;
  }

  void close_window(const std::string& window) {
    run_capture(binary_dir().string() + "/tests/fixtures/e2e/x11_close " + window);
    ASSERT_TRUE(wait_until([&] { return !is_viewable(window); }, 20s));
  }

  Sandbox sandbox;
  std::unique_ptr<HttpServer> hub =
      std::make_unique<HttpServer>("<!doctype html><title>Hub</title><p>hub");
};

// A hub page whose frames point at the program's page host, and which says every half second
// that it is still the window's document.
constexpr const char* kFramingHub = R"html(<!doctype html>
<meta charset="utf-8"><title>Hub</title>
<iframe src="http://varnel.localhost/index.html"></iframe>
<iframe src="http://varnel.localhost/no-such-page"></iframe>
<script>
let n = 0;
setInterval(() => { fetch('/alive?' + (n++)).catch(() => {}); }, 500);
</script>
<p>hub</p>
)html";

TEST_F(LaunchTest, FramesToTheLocalPageHostLeaveTheHubInTheWindow) {
  hub = std::make_unique<HttpServer>(kFramingHub);
  auto program = start({}, {{"FAKE_RUNNER_LINES", "@@varnel {\"state\":\"connected\"}"}});
  ASSERT_FALSE(wait_for_window(*program).empty()) << program->err();
  // The status page reads "connected" and opens the hub once.
  ASSERT_TRUE(wait_until([&] { return count_requests(*hub, "GET /alive?") >= 2; }, 60s))
      << program->err();
  std::size_t alive_before = count_requests(*hub, "GET /alive?");

  // Had a frame sent the window back to the status page, the page would open the hub again
  // and the pings would stop. Over 10 s: one page load, and pings going on.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(count_requests(*hub, "GET / "), 1u);
  EXPECT_GE(count_requests(*hub, "GET /alive?"), alive_before + 3);
  // The frames' addresses never reach the network either (the hub is the only server here,
  // and nothing else may be asked for).
  for (const auto& line : hub->requests()) {
    EXPECT_TRUE(line.rfind("GET / ", 0) == 0 || line.rfind("GET /alive?", 0) == 0 ||
                line.rfind("GET /favicon.ico", 0) == 0)
        << line;
  }
  EXPECT_TRUE(program->running());
  EXPECT_EQ(runner_starts(), 1u);
}

// Options GApplication or GTK would act on, and a few others: none of them changes a launch.
const std::vector<std::vector<std::string>> kToolkitArguments = {
    {"--gapplication-service"},
    {"--gapplication-app-id=x"},
    {"--help"},
    {"--display=:12345", "--name", "other"},
};

TEST_F(LaunchTest, ToolkitArgumentsChangeNeitherTheFirstNorTheSecondLaunch) {
  for (const auto& args : kToolkitArguments) {
    SCOPED_TRACE(args.front());
    std::filesystem::remove(sandbox.record_file());
    auto first = start(args);
    std::string window = wait_for_window(*first);
    ASSERT_FALSE(window.empty()) << first->err();
    EXPECT_TRUE(wait_until([&] { return runner_starts() == 1; }, 30s));
    close_window(window);

    auto second = start(args, {}, "second");
    EXPECT_EQ(second->wait_exit(kStart), 0) << second->err();
    EXPECT_TRUE(wait_until([&] { return is_viewable(window); }, 20s));
    EXPECT_EQ(second->out(), "");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(runner_starts(), 1u);
    first->kill_and_wait();
    wait_until([] { return all_windows("Varnel").empty(); }, 10s);
  }
}

TEST_F(LaunchTest, SecondLaunchWithoutADisplayHandsOverAndShowsTheWindow) {
  auto first = start();
  std::string window = wait_for_window(*first);
  ASSERT_FALSE(window.empty()) << first->err();
  close_window(window);

  auto second = start({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, "second");
  EXPECT_EQ(second->wait_exit(kStart), 0) << second->err();
  EXPECT_EQ(second->err(), "");
  EXPECT_TRUE(wait_until([&] { return is_viewable(window); }, 20s));
  EXPECT_TRUE(first->running());
}

TEST_F(LaunchTest, FirstLaunchWithoutADisplayEndsWith101) {
  auto program = start({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(program->wait_exit(kStart), 101);
  EXPECT_EQ(program->err(), "error while building Varnel: cannot open the display\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir()));
  // Its brief hold on the instance name is gone: the next launch becomes the first instance.
  auto next = start({}, {}, "next");
  EXPECT_FALSE(wait_for_window(*next).empty()) << next->err();
}

// The installed tree: bin/varnel is a link, and the program still finds its resources folder
// beside the file the link leads to. The launcher validates cleanly and starts that link.
TEST_F(LaunchTest, InstalledLinkStartsTheProgramWithItsResources) {
  TempDir prefix;
  int code = -1;
  std::string output = run_capture(
      "cmake --install " + binary_dir().string() + " --prefix " + prefix.path().string() + " 2>&1",
      &code);
  ASSERT_EQ(code, 0) << output;
  fs::path link = prefix.path() / "bin" / "varnel";
  ASSERT_TRUE(fs::is_symlink(link)) << output;
  EXPECT_TRUE(fs::read_symlink(link).is_relative());
  fs::path real = fs::canonical(link);
  EXPECT_TRUE(fs::exists(real.parent_path() / "resources" / "runner.mjs"));

  auto desktop = prefix.path() / "share/applications/com.norvane.varnel.desktop";
  std::string validation =
      run_capture("desktop-file-validate " + desktop.string() + " 2>&1", &code);
  EXPECT_EQ(code, 0) << validation;
  EXPECT_EQ(validation, "");
  const std::string entry = read_file(desktop);
  EXPECT_NE(entry.find("\nCategories=Network;\n"), std::string::npos);
  // The launcher starts the installed program, whatever prefix the build was configured with.
  const auto exec_at = entry.find("\nExec=");
  ASSERT_NE(exec_at, std::string::npos) << entry;
  const fs::path exec = entry.substr(exec_at + 6, entry.find('\n', exec_at + 6) - (exec_at + 6));
  EXPECT_EQ(exec, link);

  auto program = start({}, {}, "installed", exec);
  ASSERT_FALSE(wait_for_window(*program).empty()) << program->err();
  ASSERT_TRUE(wait_until([&] { return runner_starts() == 1; }, 30s));
  EXPECT_NE(read_file(sandbox.record_file())
                .find("cwd=" + (real.parent_path() / "resources").string() + "\n"),
            std::string::npos)
      << read_file(sandbox.record_file());
}

}  // namespace
}  // namespace varnel::e2e
