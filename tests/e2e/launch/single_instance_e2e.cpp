// Launches of the real program that race each other for the one instance: several at the same
// instant, a display-less launch right behind a launch with a display, and a launch whose running
// instance ends before it takes the launch over. Each round has a session bus and a data folder
// of its own, so every round is a session's first launch; the X server is shared.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

constexpr const char* kInstanceName = "com.norvane.varnel";
constexpr const char* kInstancePath = "/com/norvane/varnel";
// Only keeps a broken build from hanging; a healthy launch needs a small part of it.
constexpr auto kBound = 60s;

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
    if (registration_ && connection_) {
      g_dbus_connection_unregister_object(connection_, registration_);
    }
    if (connection_) g_object_unref(connection_);
    spin();
    g_main_context_unref(context_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  GDBusConnection* connection() const { return connection_; }

  // Dispatches whatever has arrived.
  void spin() {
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
  bool pose_as_vanishing_instance() {
    static const char* kXml =
        "<node><interface name='org.gtk.Actions'><method name='DescribeAll'>"
        "<arg type='a{s(bgav)}' direction='out'/></method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<BusClient*>(data)->asked_ = true;
          // No answer: the connection ends, and the bus gives the name up with it.
          g_dbus_connection_close_sync(connection, nullptr, nullptr);
          g_object_unref(invocation);
        },
        nullptr,
        nullptr,
        {}};
    g_main_context_push_thread_default(context_);
    registration_ = g_dbus_connection_register_object(
        connection_, kInstancePath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kInstanceName, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    return registration_ != 0 && result == 1 /* primary owner */;
  }
  bool asked() const { return asked_; }

 private:
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  guint registration_ = 0;
  std::vector<std::string> owners_;
  bool asked_ = false;
};

// One round: a sandbox, a bus and a hub of its own, and the launches made in it.
class Round {
 public:
  Round() : client(bus.address()) {}
  ~Round() {
    for (auto& launch : launches) launch->kill_and_wait();
    // The X server outlives the round: the next one must not see this round's windows.
    wait_until([] { return all_windows("Varnel").empty(); }, 20s);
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

}  // namespace
}  // namespace varnel::e2e
