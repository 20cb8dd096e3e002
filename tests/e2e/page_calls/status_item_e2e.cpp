// The tray's status item over a hub page whose frames keep reaching for the program's own pages:
// every few milliseconds each frame is sent to the status page's address, with and without the
// stay flag. Whatever the frames do, each choice of the item must show the status page in the
// window, and that page must be the one the program trusts.
//
// The shell is the real GTK application built in this process around the program's own context,
// so the test can read which document the window shows; the item is chosen through the same
// handler the tray calls.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/context.hpp"
#include "platform/builder.hpp"
#include "platform/linux/gtk/gtk_app.hpp"
#include "runner/runner.hpp"
#include "shell/main_window.hpp"
#include "shell/page_commands.hpp"
#include "shell/setup.hpp"
#include "shell/tray_actions.hpp"
#include "shell/update_item.hpp"
#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

constexpr int kChoices = 15;
// A round that stalls gives up after this long (a healthy one needs a second or two), so every
// choice of the item has its outcome.
constexpr gint64 kRoundMicroseconds = 30 * G_USEC_PER_SEC;

constexpr const char* kFramingHub = R"html(<!doctype html>
<meta charset="utf-8"><title>Hub</title>
<iframe name="a"></iframe><iframe name="b"></iframe><iframe name="c"></iframe>
<iframe name="d"></iframe>
<script>
const targets = ['http://varnel.localhost/index.html', 'http://varnel.localhost/index.html?stay=1'];
let n = 0;
setInterval(() => {
  for (const frame of document.querySelectorAll('iframe')) {
    frame.src = targets[n++ % targets.length];
  }
}, 3);
</script>
<p>hub</p>
)html";

struct Probe {
  HttpServer hub{kFramingHub};
  // runner_status calls that reached the program (an untrusted page's never do).
  std::size_t status_calls = 0;
  std::vector<bool> shown;        // per choice: the status page came up and called the program
  std::vector<std::string> seen;  // per choice: what the window showed last
  bool hub_ever_shown = false;
  bool timed_out = false;
};

Probe& probe() {
  static Probe instance;
  return instance;
}

struct Driver {
  enum class Phase { hub_loading, status_loading, done };
  platform::App* app = nullptr;
  Phase phase = Phase::hub_loading;
  gint64 round_deadline = 0;
  std::size_t calls_at_choice = 0;
  bool reading = false;
  std::string shown;  // location and whether the status element is there, as last read
};

platform::gtk::WebWindow* main_web_window(platform::App& app) {
  return dynamic_cast<platform::gtk::WebWindow*>(app.window("main").get());
}

void read_shown(Driver& driver) {
  if (driver.reading) return;
  auto* window = main_web_window(*driver.app);
  if (!window) return;
  driver.reading = true;
  const char* script = "location.href + (document.getElementById('status') ? ' status' : '')";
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
          driver->shown = text;
          g_free(text);
        }
        g_object_unref(value);
      },
      &driver);
}

void choose_status(Driver& driver) {
  Probe& p = probe();
  driver.phase = Driver::Phase::status_loading;
  driver.round_deadline = g_get_monotonic_time() + kRoundMicroseconds;
  driver.calls_at_choice = p.status_calls;
  driver.shown.clear();
  // Every other time the hub is asked for once more just before: the status page, asked for
  // last, must still be what the window ends on.
  if (p.shown.size() % 2 == 1) (void)open_hub(*driver.app);
  handle_tray_menu(*driver.app, kTrayStatusId, nullptr);
}

void back_to_the_hub(Driver& driver) {
  driver.phase = Driver::Phase::hub_loading;
  driver.round_deadline = g_get_monotonic_time() + kRoundMicroseconds;
  driver.shown.clear();
  (void)open_hub(*driver.app);
}

void end_choice(Driver& driver, bool shown) {
  Probe& p = probe();
  p.shown.push_back(shown);
  p.seen.push_back(driver.shown);
  if (static_cast<int>(p.shown.size()) == kChoices) {
    driver.phase = Driver::Phase::done;
    driver.app->request_exit(0);
    return;
  }
  back_to_the_hub(driver);
}

gboolean drive(gpointer data) {
  auto& driver = *static_cast<Driver*>(data);
  Probe& p = probe();
  if (driver.phase == Driver::Phase::done) return G_SOURCE_REMOVE;
  if (driver.round_deadline == 0) {
    back_to_the_hub(driver);
    return G_SOURCE_CONTINUE;
  }
  bool late = g_get_monotonic_time() > driver.round_deadline;
  read_shown(driver);
  switch (driver.phase) {
    case Driver::Phase::hub_loading:
      // The hub's frames have had a moment to get going before the item is chosen.
      if (driver.shown == p.hub.url() && p.hub.requests().size() > 0) {
        p.hub_ever_shown = true;
        choose_status(driver);
      } else if (late) {
        // The hub never came back: the choice that follows cannot be made over it.
        end_choice(driver, false);
      }
      break;
    case Driver::Phase::status_loading: {
      const std::string status_page = status_page_url(true).href() + " status";
      if (driver.shown == status_page && p.status_calls > driver.calls_at_choice) {
        end_choice(driver, true);
      } else if (late) {
        end_choice(driver, false);
      }
      break;
    }
    case Driver::Phase::done:
      break;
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
  context.config.identifier = "com.norvane.varnel.statusitem";

  static char name[] = "e2e_status_item";
  static char* argv[] = {name, nullptr};
  auto builder = platform::make_app_builder(1, argv);
  builder->manage(std::make_unique<UpdateItem>());
  auto runner = std::make_unique<Runner>();
  // Connected: the status page the window opens on moves on to the hub by itself, and only the
  // stay flag of the status item keeps it from doing so again.
  runner->state->value.status = "connected";
  builder->manage(std::move(runner));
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
  g_timeout_add(50, drive, &driver);
  // Only keeps a broken build from hanging: every round ends by its own bound well before.
  g_timeout_add_seconds((kChoices * 2 + 2) * kRoundMicroseconds / G_USEC_PER_SEC,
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

TEST(StatusItem, ShowsTheStatusPageEveryTimeWhateverTheHubsFramesDo) {
  Probe& p = run_probe();
  EXPECT_FALSE(p.timed_out);
  ASSERT_TRUE(p.hub_ever_shown) << "the hub page never came up";
  ASSERT_EQ(p.shown.size(), static_cast<std::size_t>(kChoices));
  int missed = 0;
  std::string report;
  for (std::size_t i = 0; i < p.shown.size(); ++i) {
    if (p.shown[i]) continue;
    ++missed;
    report += "choice " + std::to_string(i + 1) + " left the window on: " + p.seen[i] + "\n";
  }
  EXPECT_EQ(missed, 0) << report;
}

}  // namespace
}  // namespace varnel::e2e
