// The program's own status page in the real window, with the program's command dispatcher behind
// it, and a hub on loopback that never sends a page: first one that answers 204 No Content, then
// one that redirects to the program's own page host. The status page opens the hub once the
// runner is connected; a load like these never replaces the page, which must go on calling the
// program and showing what the runner says next.
//
// The shell is the real GTK application built in this process around the program's own context,
// so the test can read the page's text.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "context/context.hpp"
#include "platform/builder.hpp"
#include "platform/linux/gtk/gtk_app.hpp"
#include "runner/runner.hpp"
#include "shell/main_window.hpp"
#include "shell/page_commands.hpp"
#include "shell/update_item.hpp"
#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

// What the status page shows for "disconnected".
constexpr const char* kDisconnectedLabel = "연결이 끊겨 다시 연결하는 중";

enum class Hub { no_content, redirect_to_local_host };

const char* hub_name(Hub hub) {
  return hub == Hub::no_content ? "204 No Content" : "302 to http://varnel.localhost/";
}

struct Outcome {
  bool hub_asked = false;
  bool calls_went_on = false;
  bool later_status_shown = false;
  std::string status_text;
};

struct Probe {
  std::atomic<Hub> hub_kind{Hub::no_content};
  HttpServer hub{[this](const std::string&) -> std::string {
    if (hub_kind == Hub::no_content) return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    return "HTTP/1.1 302 Found\r\nLocation: http://varnel.localhost/index.html?from=hub\r\n"
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }};
  // runner_status calls the page made that reached the program (a refused call never does).
  std::size_t status_calls = 0;
  Outcome outcomes[2];
  bool timed_out = false;
};

Probe& probe() {
  static Probe instance;
  return instance;
}

// One round per hub kind, driven from the main loop.
struct Driver {
  enum class Phase { page_calling, hub_asked, calls_after_hub, status_shown, done };
  platform::App* app = nullptr;
  int round = 0;
  Phase phase = Phase::page_calling;
  std::size_t calls_at_hub = 0;
  std::size_t hub_requests_before = 0;
  bool reading = false;
  // A round that stalls gives up after this long (a healthy one needs a few seconds), so each
  // hub's outcome is known.
  gint64 round_deadline = 0;
};

constexpr gint64 kRoundMicroseconds = 40 * G_USEC_PER_SEC;

void set_status(platform::App& app, const std::string& status) {
  Runner& runner = app.runner();
  std::lock_guard lock(runner.state->mutex);
  runner.state->value.status = status;
}

void read_status_text(Driver& driver) {
  if (driver.reading) return;
  auto* window = dynamic_cast<platform::gtk::WebWindow*>(driver.app->window("main").get());
  if (!window) return;
  driver.reading = true;
  const char* script = "document.getElementById('status').textContent";
  webkit_web_view_evaluate_javascript(
      window->web_view(), script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* driver = static_cast<Driver*>(data);
        driver->reading = false;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          g_error_free(error);
          return;
        }
        if (jsc_value_is_string(value)) {
          gchar* text = jsc_value_to_string(value);
          probe().outcomes[driver->round].status_text = text;
          g_free(text);
        }
        g_object_unref(value);
      },
      &driver);
}

// The next hub redirects. The status page is loaded afresh, as the tray's status item does, and
// opens the hub again once it reads "connected".
void next_round(Driver& driver) {
  Probe& p = probe();
  if (driver.round == 1) {
    driver.phase = Driver::Phase::done;
    driver.app->request_exit(0);
    return;
  }
  ++driver.round;
  driver.round_deadline = g_get_monotonic_time() + kRoundMicroseconds;
  p.hub_kind = Hub::redirect_to_local_host;
  driver.phase = Driver::Phase::page_calling;
  p.status_calls = 0;
  set_status(*driver.app, "starting");
  driver.app->window("main")->load_url(status_page_url(false).href());
}

gboolean drive(gpointer data) {
  auto& driver = *static_cast<Driver*>(data);
  Probe& p = probe();
  Outcome& outcome = p.outcomes[driver.round];
  if (driver.round_deadline == 0) {
    driver.round_deadline = g_get_monotonic_time() + kRoundMicroseconds;
  } else if (g_get_monotonic_time() > driver.round_deadline && !driver.reading) {
    next_round(driver);
  }
  switch (driver.phase) {
    case Driver::Phase::page_calling:
      // The page is up and calling; the runner now says it is connected, so the page opens the
      // hub.
      if (p.status_calls == 0) break;
      driver.hub_requests_before = p.hub.requests().size();
      set_status(*driver.app, "connected");
      driver.phase = Driver::Phase::hub_asked;
      break;
    case Driver::Phase::hub_asked:
      if (p.hub.requests().size() == driver.hub_requests_before) break;
      outcome.hub_asked = true;
      driver.calls_at_hub = p.status_calls;
      driver.phase = Driver::Phase::calls_after_hub;
      break;
    case Driver::Phase::calls_after_hub:
      // The page calls once a second; three more calls reach the program after the hub's answer.
      if (p.status_calls < driver.calls_at_hub + 3) break;
      outcome.calls_went_on = true;
      set_status(*driver.app, "disconnected");
      driver.phase = Driver::Phase::status_shown;
      break;
    case Driver::Phase::status_shown:
      if (outcome.status_text != kDisconnectedLabel) {
        read_status_text(driver);
        break;
      }
      outcome.later_status_shown = true;
      next_round(driver);
      break;
    case Driver::Phase::done:
      return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The application keeps GTK objects that outlive the run loop; it stays for the whole process.
platform::AppBuilder* leaked_builder = nullptr;

Probe& run_probe() {
  static bool ran = false;
  Probe& p = probe();
  if (ran) return p;
  ran = true;

  static TempDir home;
  use_home_in(home.path());
  setenv("VARNEL_HUB", p.hub.url().c_str(), 1);

  AppContext context = build_app_context(embedded_page_table());
  context.config.identifier = "com.norvane.varnel.statuspage";

  static char name[] = "e2e_status_page";
  static char* argv[] = {name, nullptr};
  auto builder = platform::make_app_builder(1, argv);
  builder->manage(std::make_unique<UpdateItem>());
  builder->manage(std::make_unique<Runner>());
  builder->command_handler(
      [](platform::App& app, const platform::PageCall& call, platform::Reply& reply) {
        if (call.command == "runner_status") ++probe().status_calls;
        return dispatch_command(app, call, reply);
      });
  auto built = builder->build(std::move(context));
  if (!built) {
    ADD_FAILURE() << "the application was not built: " << built.error();
    return p;
  }
  static Driver driver;
  driver.app = dynamic_cast<platform::App*>(builder.get());
  g_timeout_add(100, drive, &driver);
  g_timeout_add_seconds(
      150,
      +[](gpointer) -> gboolean {
        probe().timed_out = true;
        driver.app->request_exit(3);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  built.value()->run([](platform::App&, platform::RunEvent) {});
  leaked_builder = builder.release();
  (void)built.value().release();
  return p;
}

class StatusPage : public ::testing::TestWithParam<Hub> {
 protected:
  Probe& p = run_probe();
};

TEST_P(StatusPage, AHubLoadThatNeverCommitsLeavesThePageCallingTheProgram) {
  const Outcome& outcome = p.outcomes[GetParam() == Hub::no_content ? 0 : 1];
  SCOPED_TRACE(hub_name(GetParam()));
  EXPECT_TRUE(outcome.hub_asked) << "the page never opened the hub";
  EXPECT_TRUE(outcome.calls_went_on)
      << "the page's runner_status calls stopped reaching the program";
  EXPECT_TRUE(outcome.later_status_shown)
      << "the page does not show the later status; it shows: " << outcome.status_text;
  EXPECT_FALSE(p.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Hubs, StatusPage,
                         ::testing::Values(Hub::no_content, Hub::redirect_to_local_host),
                         [](const auto& info) {
                           return info.param == Hub::no_content
                                      ? std::string("NoContent")
                                      : std::string("RedirectToLocalHost");
                         });

}  // namespace
}  // namespace varnel::e2e
