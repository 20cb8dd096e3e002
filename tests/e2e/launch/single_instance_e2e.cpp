// Launches of the real program that race each other for the one instance: several at the same
// instant, a display-less launch right behind a launch with a display, launches whose running
// instance ends before it takes them over, and launches whose instance does not answer at all.
// Each round has a session bus and a data folder of its own, so every round is a session's first
// launch; the X server is shared.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

constexpr const char* kInstanceName = "com.norvane.varnel";
constexpr const char* kInstancePath = "/com/norvane/varnel";
// Only keeps a broken build from hanging; a healthy launch needs a small part of it.
constexpr auto kBound = 60s;
// How long a launch may wait for an instance that does not answer before it gives up.
constexpr auto kHandOverLimit = 60s;
// A launch that waits for such an instance ends well within this.
constexpr auto kGiveUpBound = kHandOverLimit + 90s;
constexpr const char* kNoAnswer =
    "error while building Varnel: the running instance does not answer\n";
constexpr const char* kRefused =
    "error while building Varnel: the running instance refused this launch\n";

// What a connection holding the instance name does when a launch asks it for something.
enum class Holder {
  vanishes_when_asked,    // ends its connection, which frees the name
  answers_queries_only,   // answers for its actions, never the hand-over itself
  answers_nothing,        // serves the instance's objects but never dispatches a call
  serves_nothing,         // holds the name with nothing at the instance's path
  refuses_the_hand_over,  // answers for its actions, and the hand-over with an error
};

GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    ADD_FAILURE() << "cannot connect to the round's bus: " << error->message;
    g_error_free(error);
  }
  return connection;
}

// A connection of the test's own to a round's bus, with its signals and method calls dispatched
// on a main context that only this test iterates.
class BusClient {
 public:
  explicit BusClient(const std::string& address) : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    connection_ = connect_to(address);
    g_main_context_pop_thread_default(context_);
  }
  ~BusClient() {
    if (subscription_ && connection_) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    }
    for (guint registration : registrations_) {
      if (registration && connection_) {
        g_dbus_connection_unregister_object(connection_, registration);
      }
    }
    for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
    if (connection_) g_object_unref(connection_);
    dispatching_ = true;
    spin();
    g_main_context_unref(context_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  GDBusConnection* connection() const { return connection_; }

  // Dispatches whatever has arrived (nothing, for a holder that answers nothing).
  void spin() {
    if (!dispatching_) return;
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
          spin();
          return condition();
        },
        bound, 1ms);
  }

  // Notes every owner the instance name gets, in order.
  void watch_instance_name() {
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kInstanceName, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer data) {
          const gchar* owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
          if (owner && *owner) static_cast<BusClient*>(data)->owners_.push_back(owner);
        },
        this, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  const std::vector<std::string>& owners() const { return owners_; }

  // The process behind a connection that is still on the bus, or -1.
  pid_t pid_of(const std::string& unique_name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", unique_name.c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

  // Takes the instance name as a running instance would, and ends this connection the moment a
  // launch asks it for anything: an instance that goes away before it takes a launch over.
  bool pose_as_vanishing_instance() { return hold_instance_name(Holder::vanishes_when_asked); }

  // Takes the instance name, or with `queue` waits in line for it, behaving as `holder` says.
  bool hold_instance_name(Holder holder, bool queue = false) {
    static const char* kXml =
        "<node><interface name='org.gtk.Actions'><method name='DescribeAll'>"
        "<arg type='a{s(bgav)}' direction='out'/></method></interface>"
        "<interface name='org.gtk.Application'><method name='CommandLine'>"
        "<arg type='o' direction='in'/><arg type='aay' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='out'/></method>"
        "</interface></node>";
    holder_ = holder;
    dispatching_ = holder != Holder::answers_nothing;
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
            const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<BusClient*>(data);
          self->asked_ = true;
          bool hand_over = g_strcmp0(method, "CommandLine") == 0;
          if (hand_over) self->asked_to_take_over_ = true;
          switch (self->holder_) {
            case Holder::vanishes_when_asked:
              // No answer: the connection ends, and the bus gives the name up with it.
              g_dbus_connection_close_sync(connection, nullptr, nullptr);
              g_object_unref(invocation);
              return;
            case Holder::refuses_the_hand_over:
              if (hand_over) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.example.Refused",
                                                           "not now");
                return;
              }
              break;
            case Holder::answers_queries_only:
            case Holder::answers_nothing:
            case Holder::serves_nothing:
              if (hand_over) {
                // Held, never answered.
                self->unanswered_.push_back(invocation);
                return;
              }
              break;
          }
          g_dbus_method_invocation_return_value(invocation,
                                                g_variant_new_parsed("(@a{s(bgav)} {},)"));
        },
        nullptr,
        nullptr,
        {}};
    if (holder != Holder::serves_nothing) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      g_main_context_push_thread_default(context_);
      for (int i = 0; node->interfaces[i]; ++i) {
        guint id = g_dbus_connection_register_object(
            connection_, kInstancePath, node->interfaces[i], &vtable, this, nullptr, nullptr);
        if (id == 0) registered_all_ = false;
        registrations_.push_back(id);
      }
      g_main_context_pop_thread_default(context_);
      g_dbus_node_info_unref(node);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kInstanceName, queue ? 0u : 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // 1: the primary owner; 2: in line for the name.
    return registered_all_ && result == (queue ? 2u : 1u);
  }
  bool asked() const { return asked_; }
  bool asked_to_take_over() const { return asked_to_take_over_; }

 private:
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  std::vector<guint> registrations_;
  bool registered_all_ = true;
  std::vector<std::string> owners_;
  Holder holder_ = Holder::vanishes_when_asked;
  bool dispatching_ = true;
  std::vector<GDBusMethodInvocation*> unanswered_;
  bool asked_ = false;
  bool asked_to_take_over_ = false;
};

// One round: a sandbox, a bus and a hub of its own, and the launches made in it.
class Round {
 public:
  Round() : client(bus.address()) {}
  ~Round() {
    end_launches();
    // The X server outlives the round: the next one must not see this round's windows.
    wait_until([] { return all_windows("Varnel").empty(); }, 20s);
  }

  void end_launches() {
    for (auto& launch : launches) launch->kill_and_wait();
  }

  Launched& launch(const std::string& name, bool with_display) {
    auto changes = sandbox.env(hub.url());
    changes["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    if (!with_display) {
      changes["DISPLAY"] = std::nullopt;
      changes["WAYLAND_DISPLAY"] = std::nullopt;
    }
    launches.push_back(std::make_unique<Launched>(std::vector<std::string>{varnel_binary()},
                                                  environment_with(changes), sandbox.root.path(),
                                                  name));
    return *launches.back();
  }

  std::size_t runner_starts() const {
    std::string record = read_file(sandbox.record_file());
    std::size_t starts = 0;
    for (auto at = record.find("cwd="); at != std::string::npos; at = record.find("cwd=", at + 1)) {
      ++starts;
    }
    return starts;
  }

  std::vector<Launched*> running() {
    std::vector<Launched*> alive;
    for (auto& launch : launches) {
      if (launch->running()) alive.push_back(launch.get());
    }
    return alive;
  }

  // Whether the launch has a window titled Varnel mapped and its one runner up (the fake
  // runner ends up as `sleep`).
  bool serves(Launched& instance) {
    auto mapped = viewable_windows("Varnel");
    auto own = windows_of_pid(instance.pid());
    bool window = std::any_of(mapped.begin(), mapped.end(), [&](const std::string& id) {
      return std::find(own.begin(), own.end(), id) != own.end();
    });
    if (!window) return false;
    auto children = children_of(instance.pid());
    return std::count_if(children.begin(), children.end(),
                         [](const ProcessInfo& child) { return child.command == "sleep"; }) == 1;
  }

  // Waits until every launch but one has ended and that one serves, or nothing runs any more.
  // Then: exactly one instance, with its window and one runner; the others ended with 0 (unless
  // the caller checks their ends itself).
  void expect_one_instance(const std::string& what, bool others_end_with_0 = true) {
    wait_until(
        [&] {
          auto alive = running();
          return alive.empty() || (alive.size() == 1 && serves(*alive.front()));
        },
        kBound);
    auto alive = running();
    ASSERT_EQ(alive.size(), 1u) << what << "\n" << report();
    EXPECT_TRUE(serves(*alive.front())) << what << "\n" << report();
    EXPECT_EQ(runner_starts(), 1u) << what << "\n" << report();
    for (auto& launch : launches) {
      if (launch.get() == alive.front() || !others_end_with_0) continue;
      EXPECT_EQ(launch->wait_exit(0ms), 0) << what << "\n" << report();
    }
  }

  std::string report() {
    std::string text;
    for (std::size_t i = 0; i < launches.size(); ++i) {
      auto code = launches[i]->wait_exit(0ms);
      text += "launch " + std::to_string(i) + ": " +
              (code ? "exit " + std::to_string(*code) : std::string("running")) +
              ", stderr: " + launches[i]->err() + "\n";
    }
    return text + "runner starts: " + std::to_string(runner_starts());
  }

  Sandbox sandbox;
  PrivateBus bus;
  BusClient client;
  HttpServer hub{"<!doctype html><title>Hub</title><p>hub"};
  std::vector<std::unique_ptr<Launched>> launches;
};

TEST(SingleInstance, LaunchesAtTheSameInstantLeaveOneInstanceAndEndWith0) {
  constexpr int kRounds = 8;
  for (int round_number = 0; round_number < kRounds; ++round_number) {
    Round round;
    round.client.watch_instance_name();
    for (int i = 0; i < 3; ++i) round.launch("launch-" + std::to_string(i), true);
    std::string what = "round " + std::to_string(round_number);
    round.expect_one_instance(what);
    if (HasFatalFailure()) return;
    // Taken once, by the instance, and held: no other launch ever owned the name.
    round.client.spin();
    ASSERT_EQ(round.client.owners().size(), 1u) << what;
    EXPECT_EQ(round.client.pid_of(round.client.owners().front()), round.running().front()->pid())
        << what;
  }
}

// The display-less launch is made 0 to 300 ms after the one with a display. Should it still reach
// the bus first, it is the first launch, and without a display that one ends with 101 "cannot
// open the display"; the launch with a display must then become the instance all the same.
TEST(SingleInstance, ADisplayLessLaunchRightBehindTheFirstHandsOver) {
  int display_less_first = 0;
  for (int offset : {0, 25, 50, 75, 100, 150, 200, 300}) {
    Round round;
    round.client.watch_instance_name();
    Launched& first = round.launch("with-display", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(offset));
    Launched& second = round.launch("without-display", false);
    std::string what = "display-less launch " + std::to_string(offset) + " ms after";
    auto code = second.wait_exit(kBound);
    round.expect_one_instance(what, false);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(first.running()) << what;
    // The instance took the name once and held it; a display-less launch that owned it before
    // was the first to reach the bus.
    round.client.spin();
    const auto& owners = round.client.owners();
    ASSERT_FALSE(owners.empty()) << what;
    const std::string& instance = owners.back();
    EXPECT_EQ(round.client.pid_of(instance), first.pid()) << what;
    EXPECT_EQ(std::count(owners.begin(), owners.end(), instance), 1) << what;
    if (owners.front() == instance) {
      EXPECT_EQ(code, 0) << what << "\n" << round.report();
      EXPECT_EQ(second.err(), "") << what;
    } else {
      ++display_less_first;
      EXPECT_EQ(code, 101) << what << "\n" << round.report();
      EXPECT_EQ(second.err(), "error while building Varnel: cannot open the display\n") << what;
    }
  }
  std::printf("the display-less launch reached the bus first in %d of 8 rounds\n",
              display_less_first);
}

TEST(SingleInstance, ALaunchWhoseInstanceEndsBeforeTakingItOverBecomesTheInstance) {
  Round round;
  ASSERT_TRUE(round.client.pose_as_vanishing_instance());
  round.launch("launch", true);
  ASSERT_TRUE(round.client.spin_until([&] { return round.client.asked(); }, kBound))
      << round.report();
  round.expect_one_instance("after the instance went away");
}

// Owners that each go away the moment a launch asks them, the next one already in line for the
// name: the launch finds the name taken again and again, and must end up the instance itself
// however many times that happens.
TEST(SingleInstance, ALaunchWhoseInstancesKeepEndingBeforeTakingItOverBecomesTheInstance) {
  constexpr int kOwners = 5;
  Round round;
  std::vector<std::unique_ptr<BusClient>> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.push_back(std::make_unique<BusClient>(round.bus.address()));
    ASSERT_TRUE(owners.back()->hold_instance_name(Holder::vanishes_when_asked, i > 0)) << i;
  }
  round.launch("launch", true);
  auto all_asked = [&] {
    for (auto& owner : owners) owner->spin();
    return std::all_of(owners.begin(), owners.end(), [](auto& owner) { return owner->asked(); });
  };
  ASSERT_TRUE(wait_until(all_asked, kBound, 1ms)) << round.report();
  round.expect_one_instance("after " + std::to_string(kOwners) + " instances went away in turn");
  if (HasFatalFailure()) return;
  // Nothing of the failed hand-overs is left on the instance's standard error.
  EXPECT_EQ(round.running().front()->err(), "");
}

// Whatever holds the name and does not take a launch over: a launch with a display and one
// without both end, within a minute when nothing answers them, with exit code 101 and the
// program's own line alone on standard error. An instance that is only slow (stopped for a good
// while, then continued) still takes the launch over. Every case runs at the same time, each on
// a bus of its own, so the minute is waited once.
TEST(SingleInstance, ALaunchEndsWith101WhenTheInstanceDoesNotTakeItOver) {
  struct Holding {
    const char* what;
    std::optional<Holder> holder;  // a holder of the test's own, or else a real instance, stopped
    const char* message;
  };
  static const Holding kHoldings[] = {
      {"a holder that answers for its actions but never the hand-over",
       Holder::answers_queries_only, kNoAnswer},
      {"a holder that answers nothing", Holder::answers_nothing, kNoAnswer},
      {"a stopped instance", std::nullopt, kNoAnswer},
      {"a holder that serves nothing at the instance's path", Holder::serves_nothing, kRefused},
      {"a holder that refuses the hand-over", Holder::refuses_the_hand_over, kRefused},
  };
  struct Case {
    std::string what;
    std::optional<Holder> holder;
    const char* message;
    std::unique_ptr<Round> round = std::make_unique<Round>();
    std::unique_ptr<BusClient> owner;
    Launched* instance = nullptr;
    std::vector<Launched*> launches;
  };
  std::vector<Case> cases;
  for (const Holding& holding : kHoldings) {
    Case& c = cases.emplace_back();
    c.what = holding.what;
    c.holder = holding.holder;
    c.message = holding.message;
  }

  for (auto& c : cases) {
    if (c.holder) {
      c.owner = std::make_unique<BusClient>(c.round->bus.address());
      ASSERT_TRUE(c.owner->hold_instance_name(*c.holder)) << c.what;
    } else {
      c.instance = &c.round->launch("instance", true);
    }
  }
  // A real instance that stops for a good while, then goes on: a launch made meanwhile must
  // wait for it.
  Round slow;
  Launched& slow_instance = slow.launch("instance", true);
  slow.expect_one_instance("before it was stopped");
  for (auto& c : cases) {
    if (c.instance) c.round->expect_one_instance(c.what + ", before it was stopped");
  }
  if (HasFatalFailure()) return;

  for (auto& c : cases) {
    if (c.instance) {
      ASSERT_EQ(::kill(c.instance->pid(), SIGSTOP), 0);
    }
  }
  ASSERT_EQ(::kill(slow_instance.pid(), SIGSTOP), 0);
  auto stopped_at = std::chrono::steady_clock::now();
  for (auto& c : cases) {
    c.launches.push_back(&c.round->launch("with-display", true));
    c.launches.push_back(&c.round->launch("without-display", false));
  }
  Launched& slow_launch = slow.launch("launch", true);

  // Past the time a launch asks a silent instance for its actions before it asks again, and
  // far inside the launch's limit.
  constexpr auto kStoppedFor = 28s;
  bool continued = false;
  auto spin_owners = [&] {
    for (auto& c : cases) {
      if (c.owner) c.owner->spin();
    }
    if (!continued && std::chrono::steady_clock::now() - stopped_at >= kStoppedFor) {
      ::kill(slow_instance.pid(), SIGCONT);
      continued = true;
    }
  };
  auto all_ended = [&] {
    spin_owners();
    for (auto& c : cases) {
      for (Launched* launch : c.launches) {
        if (launch->running()) return false;
      }
    }
    return continued && !slow_launch.running();
  };
  wait_until(all_ended, kGiveUpBound, 20ms);
  auto ended_at = std::chrono::steady_clock::now();

  for (auto& c : cases) {
    for (Launched* launch : c.launches) {
      auto code = launch->wait_exit(0ms);
      EXPECT_EQ(code, 101) << c.what << "\n" << c.round->report();
      EXPECT_EQ(launch->err(), c.message) << c.what;
    }
    if (c.holder == Holder::answers_queries_only || c.holder == Holder::refuses_the_hand_over) {
      EXPECT_TRUE(c.owner->asked_to_take_over()) << c.what;
    }
    if (c.instance) {
      ::kill(c.instance->pid(), SIGCONT);
      EXPECT_EQ(c.round->runner_starts(), 1u) << c.what;
    }
  }
  EXPECT_EQ(slow_launch.wait_exit(0ms), 0) << "an instance stopped for a while\n" << slow.report();
  EXPECT_EQ(slow_launch.err(), "");
  slow.expect_one_instance("after the stopped instance went on");
  std::printf("every launch had ended %lld s after the instances stopped\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(ended_at - stopped_at).count()));
  // Each round waits for the X server to hold no window of the program: all of them go first.
  slow.end_launches();
  for (auto& c : cases) c.round->end_launches();
}

}  // namespace
}  // namespace varnel::e2e
