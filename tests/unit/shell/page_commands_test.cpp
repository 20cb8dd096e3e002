/*
 * Tests the commands dispatched by name through dispatch_command, and the helpers that navigate
 * and show the main window. Each command runs on the fake app's main thread against a reply that
 * records its answers. VARNEL_HUB is set per test through ScopedEnv, and posted window work shows
 * only after the fake app drains.
 */
#include <gtest/gtest.h>

#include "shell/main_window.hpp"
#include "shell/page_commands.hpp"
#include "support/fake_app.hpp"
#include "support/scratch.hpp"

namespace varnel {
namespace {

using testing::ScopedEnv;
using testing::FakeApp;

// Counts every answer, so a test can tell an unhandled command (zero answers) from one answered
// exactly once, and keeps the last resolved or rejected text.
struct RecordingReply : platform::Reply {
  void resolve(std::string json) override {
    ++answers;
    resolved = std::move(json);
  }
  void reject(std::string text) override {
    ++answers;
    rejected = std::move(text);
  }
  int answers = 0;
  std::optional<std::string> resolved;
  std::optional<std::string> rejected;
};

RecordingReply call(FakeApp& app, const std::string& command, const std::string& args = "{}",
                    bool* handled = nullptr) {
  RecordingReply reply;
  bool was_handled = false;
  app.run_on_main([&] { was_handled = dispatch_command(app, {command, args}, reply); });
  if (handled) *handled = was_handled;
  return reply;
}

TEST(RunnerStatusTest, InitialObjectIs43Characters) {
  FakeApp app;
  auto reply = call(app, "runner_status");
  ASSERT_TRUE(reply.resolved);
  // With nothing set, each member holds its empty form: empty strings, a null code and an empty
  // log array, which totals 43 characters.
  EXPECT_EQ(*reply.resolved, R"({"status":"","code":null,"hub":"","log":[]})");
  EXPECT_EQ(reply.resolved->size(), 43u);
  EXPECT_EQ(*call(app, "runner_status").resolved, *reply.resolved);
}

TEST(RunnerStatusTest, Escaping) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"/ and \x7f", "\"/ and \x7f\""},
      {"연결됨 \xF0\x9F\x98\x80", "\"연결됨 \xF0\x9F\x98\x80\""},
      {"<b>x</b>", R"("<b>x</b>")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json) << c.text;
  }
}

TEST(RunnerStatusTest, MembersInOrderWithCodeAndLog) {
  FakeApp app;
  {
    auto& state = *app.runner().state;
    std::lock_guard lock(state.mutex);
    state.value.status = "pairing";
    state.value.code = "AB-12";
    state.value.hub = "https://hub.example/";
    state.value.log = {"first", "second \"quoted\""};
  }
  // Members come out in the fixed order status, code, hub, log, and strings inside the log are
  // escaped as well.
  EXPECT_EQ(*call(app, "runner_status").resolved,
            R"({"status":"pairing","code":"AB-12","hub":"https://hub.example/",)"
            R"("log":["first","second \"quoted\""]})");
  {
    auto& state = *app.runner().state;
    std::lock_guard lock(state.mutex);
    state.value.status = "error";
    state.value.code.reset();
  }
  // The first 31 characters reach the opening quote of the next key, so a reset code is written as
  // null and still comes before hub.
  EXPECT_EQ(call(app, "runner_status").resolved->substr(0, 31),
            R"({"status":"error","code":null,")");
}

TEST(DispatchTest, NamesAreExactAndCaseSensitive) {
  FakeApp app;
  // Differences in case, surrounding spaces, prefixes or suffixes, the empty name and a
  // plugin-style name are all left unhandled and get no answer.
  for (const char* name : {"Runner_status", "runner_status ", " runner_status", "runner",
                           "RESTART_RUNNER", "open_hub2", "", "plugin:app|version"}) {
    bool handled = true;
    auto reply = call(app, name, "{}", &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(reply.answers, 0) << name;
  }
  bool handled = false;
  auto reply = call(app, "runner_status", R"({"ignored":true})", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(reply.answers, 1);
}

TEST(DispatchTest, OpenHubLoadsTheSerializedAddress) {
  FakeApp app;
  // The parser lowercases the host, drops the default port 443 and adds the root path, and the
  // window loads that serialized form.
  ScopedEnv hub("VARNEL_HUB", std::string("https://Hub.Example:443"));
  auto reply = call(app, "open_hub");
  EXPECT_EQ(reply.resolved, "null");
  app.drain();
  EXPECT_EQ(app.main_window()->loads(), std::vector<std::string>{"https://hub.example/"});
}

TEST(DispatchTest, OpenHubRejectsWithTheParserMessage) {
  FakeApp app;
  struct Case {
    std::string hub;
    std::string message;
  } cases[] = {{"", "relative URL without a base"},
               {"hub.example", "relative URL without a base"},
               {"https://hub.example:99999", "invalid port number"}};
  for (const auto& c : cases) {
    ScopedEnv hub("VARNEL_HUB", c.hub);
    auto reply = call(app, "open_hub");
    EXPECT_EQ(reply.rejected, c.message) << c.hub;
  }
  app.drain();
  EXPECT_TRUE(app.main_window()->loads().empty());
}

TEST(DispatchTest, OpenHubWithoutWindowStillSucceeds) {
  FakeApp app;
  app.remove_main_window();
  ScopedEnv hub("VARNEL_HUB", std::nullopt);
  EXPECT_EQ(call(app, "open_hub").resolved, "null");
}

TEST(DispatchTest, OpenHubInBrowserPassesTheTextUnparsed) {
  FakeApp app;
  // The raw text reaches the browser opener without being parsed as a URL.
  ScopedEnv hub("VARNEL_HUB", std::string("not a url; rm -rf /"));
  EXPECT_EQ(call(app, "open_hub_in_browser").resolved, "null");
  EXPECT_EQ(app.browser_opens(), std::vector<std::string>{"not a url; rm -rf /"});
  app.fail_browser = true;
  EXPECT_EQ(call(app, "open_hub_in_browser").rejected, "no browser");
  app.drain();
  EXPECT_TRUE(app.main_window()->loads().empty());
}

TEST(MainWindowTest, StatusPageAddress) {
  EXPECT_EQ(status_page_url(false).href(), "http://varnel.localhost/index.html");
  EXPECT_EQ(status_page_url(true).href(), "http://varnel.localhost/index.html?stay=1");
}

TEST(MainWindowTest, BackgroundNavigationIsPostedAndShowRunsInOrder) {
  FakeApp app;
  // Called off the main thread, the load is posted. Drain runs it before unminimize, show and
  // focus.
  navigate_main_window(app, status_page_url(true));  // from the test thread: posted
  show_main_window(app);
  app.drain();
  EXPECT_EQ(app.main_window()->calls(),
            (std::vector<std::string>{"load http://varnel.localhost/index.html?stay=1",
                                      "unminimize", "show", "focus"}));
}

TEST(MainWindowTest, OnTheMainThreadTheLoadHappensDuringTheCall) {
  FakeApp app;
  std::size_t during = 0;
  app.run_on_main([&] {
    navigate_main_window(app, status_page_url(false));
    // On the main thread the load is already recorded when navigate_main_window returns.
    during = app.main_window()->loads().size();
  });
  EXPECT_EQ(during, 1u);
}

TEST(MainWindowTest, NoWindowMeansNothingHappens) {
  FakeApp app;
  // The handle is kept before removal so that its recorded calls can still be read afterwards.
  auto window = app.main_window();
  app.remove_main_window();
  navigate_main_window(app, status_page_url(false));
  show_main_window(app);
  app.drain();
  EXPECT_TRUE(window->calls().empty());
}

}  // namespace
}  // namespace varnel
