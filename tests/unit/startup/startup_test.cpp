// The start routine with an application builder of the test's own: how start-up failures are
// reported and what ends the process when an exception escapes a thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "context/context.hpp"
#include "platform/builder.hpp"
#include "platform/services.hpp"
#include "runner/runner.hpp"
#include "shell/app.hpp"
#include "shell/failure.hpp"
#include "shell/update_item.hpp"

namespace varnel {

namespace {

// What the builder answers in the current test; each death test sets it before run_app.
std::optional<std::string> g_build_failure;
int g_run_code = 0;

class ScriptedBuilder final : public platform::AppBuilder {
 public:
  void single_instance(platform::SecondInstanceHandler) override {}
  void autostart(platform::AutostartSettings) override {}
  void message_dialogs() override {}
  void manage(std::unique_ptr<UpdateItem>) override {}
  void manage(std::unique_ptr<Runner>) override {}
  void command_handler(platform::CommandHandler) override {}
  void setup(platform::SetupHook) override {}
  void window_event_handler(platform::WindowEventHandler) override {}
  Result<std::unique_ptr<platform::RunningApp>> build(AppContext) override {
    std::fputs("built\n", stderr);
    if (g_build_failure) return fail(*g_build_failure);
    struct Running : platform::RunningApp {
      int run(platform::RunEventHandler) override { return g_run_code; }
    };
    return std::unique_ptr<platform::RunningApp>(std::make_unique<Running>());
  }
};

}  // namespace

namespace platform {
std::unique_ptr<AppBuilder> make_app_builder(int, char**) {
  return std::make_unique<ScriptedBuilder>();
}
}  // namespace platform

namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// The top of the main thread as the run loop sees it: nothing above catches.
void at_thread_top(void (*body)()) noexcept {
  body();
}

char g_name[] = "varnel";
char* g_argv[] = {g_name, nullptr};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_build_failure.reset();
    g_run_code = 0;
  }
};

TEST_F(StartupTest, AFailedContextPrintsTheThreadsReportThenTheContextLineAndExits101) {
  EXPECT_EXIT(
      run_app(1, g_argv,
              [](PageTable) -> AppContext {
                throw std::runtime_error("the package version does not read as a semantic version");
              }),
      ExitedWithCode(101),
      AllOf(HasSubstr("the package version does not read as a semantic version\n"
                      "error while starting Varnel: the application context failed "
                      "during its creation\n"),
            Not(HasSubstr("built"))));
  // Whatever the thread throws, the report reaches the start routine.
  EXPECT_EXIT(run_app(1, g_argv, [](PageTable) -> AppContext { throw 7; }), ExitedWithCode(101),
              HasSubstr("error while starting Varnel: the application context failed during its "
                        "creation\n"));
}

TEST_F(StartupTest, AFailedBuildIsReportedWithItsErrorAndExits101) {
  g_build_failure = "cannot open the display";
  EXPECT_EXIT(run_app(1, g_argv), ExitedWithCode(101),
              Eq("built\nerror while building Varnel: cannot open the display\n"));
}

TEST_F(StartupTest, TheRunLoopsCodeEndsTheProcess) {
  g_run_code = 0;
  EXPECT_EXIT(run_app(1, g_argv), ExitedWithCode(0), Eq("built\n"));
  g_run_code = 3;
  EXPECT_EXIT(run_app(1, g_argv), ExitedWithCode(3), Eq("built\n"));
}

// An exception that reaches the top of any thread ends the process with 101 and one line.
TEST_F(StartupTest, AnEscapingExceptionEndsTheProcessWith101AndOneLine) {
  struct Case {
    const char* name;
    void (*body)();
    const char* line;
  };
  const Case cases[] = {
      {"detached std::thread",
       [] {
         std::thread([] { throw std::runtime_error("reader broke\nbadly"); }).detach();
         std::this_thread::sleep_for(std::chrono::seconds(30));
       },
       "varnel: unrecoverable failure: reader broke badly\n"},
      {"thread with its own stack",
       [] {
         (void)platform::run_on_thread_with_stack(1 << 20, "test",
                                                  [] { throw std::logic_error("x"); });
       },
       "varnel: unrecoverable failure: x\n"},
      {"main thread", [] { throw std::out_of_range("index"); },
       "varnel: unrecoverable failure: index\n"},
      {"not a std::exception", [] { throw 42; },
       "varnel: unrecoverable failure: an exception of unknown type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          end_on_uncaught_exceptions();
          at_thread_top(c.body);
        },
        ExitedWithCode(101), Eq(c.line));
  }
}

}  // namespace
}  // namespace varnel
