#pragma once
// What a notification-area host does with a tray icon, for tests on a private session bus: a
// StatusNotifierWatcher of our own, property reads, the dbusmenu layout and its events.
// Everything runs on the calling thread's default main context, so the tray under test may live
// in the same process: every call is asynchronous and the context is iterated until it is done.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value) g_variant_unref(value);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Iterates the default main context until the condition holds or the bound has passed. The
// bound only keeps a broken build from hanging.
bool spin_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(30));
// Iterates the default main context for a while (to let a wrong behaviour show itself).
void spin_for(std::chrono::milliseconds duration);

// A connection of its own to the session bus, apart from GIO's shared one.
ConnectionPtr private_session_connection();

// One method call; the reply, or nothing with `error` set.
VariantPtr call(GDBusConnection* connection, const std::string& destination,
                const std::string& path, const std::string& interface, const std::string& method,
                GVariant* parameters, std::string* error = nullptr);

VariantPtr get_property(GDBusConnection* connection, const std::string& destination,
                        const std::string& path, const std::string& interface,
                        const std::string& name, std::string* error = nullptr);

std::vector<std::string> bus_names(GDBusConnection* connection);
bool name_has_owner(GDBusConnection* connection, const std::string& name);

// A StatusNotifierWatcher, as a desktop's panel runs one.
class TestWatcher {
 public:
  explicit TestWatcher(GDBusConnection* connection);
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;
  ~TestWatcher();

  // Owns org.kde.StatusNotifierWatcher; true once the bus has granted it.
  bool start();
  // Gives the name and the object up, as a panel that quits.
  void stop();

  struct Registration {
    std::string service;  // what the item passed
    std::string sender;   // its unique name
  };
  std::vector<Registration> registrations() const { return registrations_; }

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer data);

  GDBusConnection* connection_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  bool owned_ = false;
  bool lost_ = false;
  std::vector<Registration> registrations_;
};

// One entry of an exported dbusmenu, with the defaults of the protocol filled in.
struct LayoutEntry {
  std::int32_t id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;
  std::int32_t toggle_state = -1;
};

// The root's children in order (com.canonical.dbusmenu.GetLayout).
std::optional<std::vector<LayoutEntry>> menu_layout(GDBusConnection* connection,
                                                    const std::string& destination,
                                                    const std::string& menu_path,
                                                    std::string* error = nullptr);
// Sends "clicked" for the entry, as a host does when the user chooses it.
bool click_menu_entry(GDBusConnection* connection, const std::string& destination,
                      const std::string& menu_path, std::int32_t id, std::string* error = nullptr);

// The item's IconPixmap: (width, height, ARGB bytes) for each size offered.
struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;
};
std::vector<Pixmap> read_pixmaps(GVariant* value);

// The ToolTip property's parts.
struct ToolTip {
  std::string icon_name;
  std::vector<Pixmap> pixmaps;
  std::string title;
  std::string text;
};
std::optional<ToolTip> read_tooltip(GVariant* value);

std::string string_of(GVariant* value);

}  // namespace varnel::testing
