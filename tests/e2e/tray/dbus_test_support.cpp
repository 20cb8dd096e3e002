/*
 * Lets tests talk D-Bus without a running main loop: spin_until iterates the default GLib context
 * by hand, and call turns an asynchronous GDBus call plus that spinning into a blocking request.
 * The other query helpers wrap call and unpack its replies, while the read helpers decode reply
 * values and return empty results for wrong types. TestWatcher exports a minimal
 * org.kde.StatusNotifierWatcher object, claims that name on a given connection, and records each
 * item registration so a test can see what a program announced.
 */
#include "dbus_test_support.hpp"

#include <memory>

namespace varnel::testing {

namespace {

// start registers interfaces[0], the only interface here. The vtable answers the methods and
// properties, and the signals are listed so that clients can introspect them.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Shared between call and the GDBus callback; done is set last, after reply and error are filled
// in.
struct CallState {
  bool done = false;
  VariantPtr reply;
  std::string error;
};

// On failure the reply is null and the error message is kept; done is set either way.
void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<CallState*>(data);
  GError* error = nullptr;
  state->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  if (error) {
    state->error = error->message;
    g_error_free(error);
  }
  state->done = true;
}

// The entry must have type (ii@ay). Its bytes are copied into argb before the reference from @ay
// is released.
Pixmap read_pixmap(GVariant* entry) {
  Pixmap pixmap;
  GVariant* bytes = nullptr;
  g_variant_get(entry, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
  pixmap.argb.assign(data, data + size);
  g_variant_unref(bytes);
  return pixmap;
}

}  // namespace

// The condition is checked first, so a true condition returns at once even after the bound.
// Iterations do not block, and a 2 ms sleep when nothing was dispatched keeps the loop from
// spinning hot.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  GMainContext* context = g_main_context_default();
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Never block for long: conditions may also depend on other processes and files.
    if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
  }
  return true;
}

// The bound is twice the duration so the time condition, not the bound, ends the wait, and events
// are dispatched throughout.
void spin_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  spin_until([&] { return std::chrono::steady_clock::now() > until; }, duration * 2);
}

// This opens a new, unshared connection to the session bus address, separate from the one
// g_bus_get shares. Exit-on-close is turned off so that a vanishing bus does not end the test
// process. Any failure returns null.
ConnectionPtr private_session_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_error_free(error);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return ConnectionPtr(connection);
}

// Each call hands GDBus a heap shared_ptr that the callback deletes, so a late callback never
// touches a freed CallState. The 25 s spin outlasts the 20000 ms call timeout, so GDBus normally
// reports its own timeout error first. NO_AUTO_START means no service is started for the call.
VariantPtr call(GDBusConnection* connection, const std::string& destination,
                const std::string& path, const std::string& interface, const std::string& method,
                GVariant* parameters, std::string* error) {
  auto state = std::make_shared<CallState>();
  // The state outlives a call that times out here: GDBus still calls back later.
  auto* raw = new std::shared_ptr<CallState>(state);
  g_dbus_connection_call(
      connection, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<CallState>*>(data);
        on_call_done(source, result, holder->get());
        delete holder;
      },
      raw);
  spin_until([&] { return state->done; }, std::chrono::seconds(25));
  if (!state->done) {
    if (error) *error = "no reply";
    return nullptr;
  }
  // On success the error is set to an empty string.
  if (error) *error = state->error;
  return std::move(state->reply);
}

// A Properties.Get reply has type (v); the inner value is unwrapped and returned, or null if the
// call failed.
VariantPtr get_property(GDBusConnection* connection, const std::string& destination,
                        const std::string& path, const std::string& interface,
                        const std::string& name, std::string* error) {
  auto reply = call(connection, destination, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface.c_str(), name.c_str()), error);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

// The result is empty when the call fails. &s borrows each string, which is copied before the
// iterator is freed.
std::vector<std::string> bus_names(GDBusConnection* connection) {
  std::vector<std::string> names;
  auto reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "ListNames", nullptr);
  if (!reply) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(iter);
  return names;
}

// A failed call also returns false, the same as a name that has no owner.
bool name_has_owner(GDBusConnection* connection, const std::string& name) {
  auto reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()));
  gboolean has = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &has);
  return has;
}

TestWatcher::TestWatcher(GDBusConnection* connection) : connection_(connection) {
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
}

TestWatcher::~TestWatcher() {
  stop();
  if (node_) g_dbus_node_info_unref(node_);
}

// The vtable is static so it outlives the registration. The object is exported before the name is
// claimed, so a client reacting to the name finds it. Without replacement flags, a name held
// elsewhere triggers the lost callback, and start returns false.
bool TestWatcher::start() {
  static const GDBusInterfaceVTable vtable = {
      &TestWatcher::on_method_call, &TestWatcher::on_get_property, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(
      connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr, nullptr);
  owned_ = false;
  lost_ = false;
  owner_id_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<TestWatcher*>(data)->owned_ = true;
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<TestWatcher*>(data)->lost_ = true;
      },
      this, nullptr);
  return object_id_ && spin_until([this] { return owned_ || lost_; }) && owned_;
}

// Can be called repeatedly, since ids are zeroed once released; the destructor relies on this.
void TestWatcher::stop() {
  if (owner_id_) {
    g_bus_unown_name(owner_id_);
    owner_id_ = 0;
    // Make sure the release has reached the bus before anyone looks.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  if (object_id_) {
    g_dbus_connection_unregister_object(connection_, object_id_);
    object_id_ = 0;
  }
}

// Every method call gets an empty reply. Only RegisterStatusNotifierItem is recorded, with the
// caller's unique name, and broadcast as StatusNotifierItemRegistered with no destination.
void TestWatcher::on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                                 const gchar*, const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<TestWatcher*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    self->registrations_.push_back({service, sender ? sender : ""});
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// IsStatusNotifierHostRegistered always reports true and ProtocolVersion reports 0. Any other
// property, including RegisteredStatusNotifierItems, gets the recorded services in order,
// duplicates included.
GVariant* TestWatcher::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* name, GError**, gpointer data) {
  auto* self = static_cast<TestWatcher*>(data);
  const std::string key(name);
  if (key == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (key == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& registration : self->registrations_) {
    g_variant_builder_add(&items, "s", registration.service.c_str());
  }
  return g_variant_builder_end(&items);
}

// GetLayout is asked for the root (id 0) at full depth (-1) with all properties, but only the
// root's direct children are decoded and nested items are ignored. Each child comes boxed in a
// variant, and any property that is missing or of an unexpected type keeps the LayoutEntry
// default. The revision is read but unused.
std::optional<std::vector<LayoutEntry>> menu_layout(GDBusConnection* connection,
                                                    const std::string& destination,
                                                    const std::string& menu_path,
                                                    std::string* error) {
  const gchar* no_names[] = {nullptr};
  auto reply = call(connection, destination, menu_path, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii^as)", 0, -1, no_names), error);
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
  VariantPtr root_owner(root);
  VariantPtr children(g_variant_get_child_value(root, 2));

  std::vector<LayoutEntry> entries;
  const gsize count = g_variant_n_children(children.get());
  for (gsize i = 0; i < count; ++i) {
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    LayoutEntry entry;
    GVariant* properties = nullptr;
    g_variant_get_child(child.get(), 0, "i", &entry.id);
    g_variant_get_child(child.get(), 1, "@a{sv}", &properties);
    VariantPtr properties_owner(properties);
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      VariantPtr value_owner(value);
      const std::string name(key);
      if (name == "type") entry.type = string_of(value);
      if (name == "label") entry.label = string_of(value);
      if (name == "toggle-type") entry.toggle_type = string_of(value);
      if (name == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        entry.enabled = g_variant_get_boolean(value);
      }
      if (name == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        entry.visible = g_variant_get_boolean(value);
      }
      if (name == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        entry.toggle_state = g_variant_get_int32(value);
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

// Sends a "clicked" event with int32 0 as data and timestamp 0. It returns true whenever any reply
// arrives.
bool click_menu_entry(GDBusConnection* connection, const std::string& destination,
                      const std::string& menu_path, std::int32_t id, std::string* error) {
  auto reply = call(connection, destination, menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
  return reply != nullptr;
}

// The result is empty for null or for any type other than a(iiay).
std::vector<Pixmap> read_pixmaps(GVariant* value) {
  std::vector<Pixmap> pixmaps;
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) return pixmaps;
  const gsize count = g_variant_n_children(value);
  for (gsize i = 0; i < count; ++i) {
    VariantPtr entry(g_variant_get_child_value(value, i));
    pixmaps.push_back(read_pixmap(entry.get()));
  }
  return pixmaps;
}

// Anything other than a (sa(iiay)ss) tuple yields nullopt. The icon name, pixmaps, title and text
// are read in that order.
std::optional<ToolTip> read_tooltip(GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) return std::nullopt;
  ToolTip tooltip;
  VariantPtr name(g_variant_get_child_value(value, 0));
  VariantPtr pixmaps(g_variant_get_child_value(value, 1));
  VariantPtr title(g_variant_get_child_value(value, 2));
  VariantPtr text(g_variant_get_child_value(value, 3));
  tooltip.icon_name = string_of(name.get());
  tooltip.pixmaps = read_pixmaps(pixmaps.get());
  tooltip.title = string_of(title.get());
  tooltip.text = string_of(text.get());
  return tooltip;
}

// Only strings and object paths are copied out; a null or any other type gives an empty string.
std::string string_of(GVariant* value) {
  if (!value) return {};
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  return {};
}

}  // namespace varnel::testing
