#include "platform/linux/gtk/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "context/context.hpp"
#include "platform/linux/gtk/gobject_ptr.hpp"

namespace varnel::platform::gtk {

// Generated at build time from status_notifier_item.xml.
extern const char* const kStatusNotifierItemXml;

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// How often, and how long at most, the item waits for its menu to be exported: 2 s in all.
constexpr guint kMenuProbeIntervalMs = 10;
constexpr int kMenuProbeLimit = 200;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// dbusmenu reads an underscore as a mnemonic marker; our entries have no accelerators, so every
// underscore of a text is shown as it is.
std::string escape_label(const std::string& text) {
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    label.push_back(c);
    if (c == '_') label.push_back('_');
  }
  return label;
}

class DbusMenuItem final : public MenuItem {
 public:
  DbusMenuItem(std::string id, GObjectPtr<DbusmenuMenuitem> item, std::string text, bool check_item,
               bool checked)
      : id_(std::move(id)),
        item_(std::move(item)),
        check_item_(check_item),
        owner_(std::this_thread::get_id()),
        text_(std::move(text)),
        checked_(check_item && checked) {}

  const std::string& id() const override { return id_; }

  std::string text() const override {
    std::lock_guard lock(mutex_);
    return text_;
  }

  Result<void> set_text(const std::string& text) override {
    if (std::this_thread::get_id() != owner_) return fail("menu item changed off the main thread");
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return fail("menu item text is not UTF-8");
    }
    dbusmenu_menuitem_property_set(item_.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   escape_label(text).c_str());
    std::lock_guard lock(mutex_);
    text_ = text;
    return {};
  }

  bool checked() const override {
    std::lock_guard lock(mutex_);
    return checked_;
  }

  Result<void> set_checked(bool checked) override {
    if (!check_item_) return fail("menu item has no check mark");
    if (std::this_thread::get_id() != owner_) return fail("menu item changed off the main thread");
    dbusmenu_menuitem_property_set_int(item_.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    std::lock_guard lock(mutex_);
    checked_ = checked;
    return {};
  }

  DbusmenuMenuitem* native() const { return item_.get(); }

 private:
  const std::string id_;
  const GObjectPtr<DbusmenuMenuitem> item_;
  const bool check_item_;
  const std::thread::id owner_;
  mutable std::mutex mutex_;
  std::string text_;
  bool checked_;
};

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const {
    if (info) g_dbus_node_info_unref(info);
  }
};

class StatusNotifierImpl;

// What an item's activation signal needs to reach the menu handler.
struct Activation {
  StatusNotifierImpl* notifier = nullptr;
  std::string id;
  GObjectPtr<DbusmenuMenuitem> item;
  gulong handler = 0;
};

std::atomic<unsigned> g_item_counter{0};

class StatusNotifierImpl final : public StatusNotifier {
 public:
  StatusNotifierImpl(App& app, TrayConfig config, GObjectPtr<GDBusConnection> connection)
      : app_(app),
        config_(std::move(config)),
        connection_(std::move(connection)),
        cancellable_(g_cancellable_new()),
        pixmap_(icon_to_argb32(config_.icon)) {
    const auto& product = app_.context().config.product_name;
    title_ = product.empty() ? config_.id : product;
    const unsigned number = ++g_item_counter;
    bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(number);
    // A later tray gets a menu path of its own: dbusmenu may keep an earlier menu exported for
    // a moment after its server is released, and a second export at the same path would fail.
    menu_path_ = number == 1 ? kMenuPath : std::string(kMenuPath) + "/" + std::to_string(number);
  }

  ~StatusNotifierImpl() override {
    // Withdraw everything that can call back into this object before its members go.
    g_cancellable_cancel(cancellable_.get());
    if (probe_timer_) g_source_remove(probe_timer_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (registration_id_) g_dbus_connection_unregister_object(connection_.get(), registration_id_);
    for (auto& activation : activations_) {
      if (activation->handler)
        g_signal_handler_disconnect(activation->item.get(), activation->handler);
    }
    // The entries may be handed to a later tray; an item can have only one parent.
    if (root_) {
      GList* children = g_list_copy(dbusmenu_menuitem_get_children(root_.get()));
      for (GList* child = children; child; child = child->next) {
        dbusmenu_menuitem_child_delete(root_.get(), DBUSMENU_MENUITEM(child->data));
      }
      g_list_free(children);
    }
    server_.reset();
    root_.reset();
  }

  Result<void> start() {
    if (auto built = build_menu(); !built) return built;

    ErrorHolder error;
    node_info_.reset(g_dbus_node_info_new_for_xml(kStatusNotifierItemXml, error.out()));
    if (!node_info_) return fail(std::string("tray interface description: ") + error.message());
    GDBusInterfaceInfo* interface =
        g_dbus_node_info_lookup_interface(node_info_.get(), kItemInterface);
    if (!interface) return fail("tray interface description lacks org.kde.StatusNotifierItem");

    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierImpl::on_method_call, &StatusNotifierImpl::on_get_property, nullptr, {}};
    registration_id_ = g_dbus_connection_register_object(connection_.get(), kItemPath, interface,
                                                         &vtable, this, nullptr, error.out());
    if (!registration_id_) return fail(std::string("tray icon export: ") + error.message());

    server_.reset(dbusmenu_server_new(menu_path_.c_str()));
    if (!server_) return fail("tray menu export failed");
    dbusmenu_server_set_root(server_.get(), root_.get());

    probe_menu_export();
    return {};
  }

  const std::string& menu_path() const override { return menu_path_; }
  const std::string& bus_name() const override { return bus_name_; }

  void set_tooltip(const std::string& text) override {
    config_.tooltip = text;
    emit("NewToolTip");
  }

 private:
  Result<void> build_menu() {
    root_.reset(dbusmenu_menuitem_new());
    if (!root_) return fail("tray menu could not be created");
    if (!config_.menu) return {};
    for (const auto& entry : config_.menu->entries) {
      if (entry.kind == MenuEntryKind::separator) {
        GObjectPtr<DbusmenuMenuitem> separator(dbusmenu_menuitem_new());
        if (!separator) return fail("tray menu separator could not be created");
        dbusmenu_menuitem_property_set(separator.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
        dbusmenu_menuitem_child_append(root_.get(), separator.get());
        continue;
      }
      auto* item = dynamic_cast<DbusMenuItem*>(entry.item.get());
      if (!item) return fail("tray menu entry was not made for this menu");
      if (dbusmenu_menuitem_get_parent(item->native()) ||
          !dbusmenu_menuitem_child_append(root_.get(), item->native())) {
        return fail("tray menu entry \"" + item->id() + "\" is already in a menu");
      }
      auto activation = std::make_unique<Activation>();
      activation->notifier = this;
      activation->id = item->id();
      activation->item = ref_object(item->native());
      activation->handler =
          g_signal_connect(item->native(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                           G_CALLBACK(&StatusNotifierImpl::on_item_activated), activation.get());
      activations_.push_back(std::move(activation));
    }
    return {};
  }

  void emit(const char* signal, GVariant* parameters = nullptr) {
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, signal,
                                  parameters, nullptr);
  }

  void register_with_watcher() {
    const std::string& name = registration_name_.empty() ? bus_name_ : registration_name_;
    g_dbus_connection_call(connection_.get(), kWatcherName, kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(),
                           &StatusNotifierImpl::on_registered, this);
  }

  void start_watching() {
    if (watch_id_) return;
    watch_id_ = g_bus_watch_name_on_connection(
        connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &StatusNotifierImpl::on_watcher_appeared, nullptr, this, nullptr);
  }

  GVariant* property(const char* name) const {
    const std::string_view key(name);
    if (key == "Category") return g_variant_new_string("ApplicationStatus");
    if (key == "Id") return g_variant_new_string(config_.id.c_str());
    if (key == "Title") return g_variant_new_string(title_.c_str());
    if (key == "Status") return g_variant_new_string("Active");
    if (key == "WindowId") return g_variant_new_int32(0);
    if (key == "IconName") return g_variant_new_string("");
    if (key == "IconPixmap") return pixmaps();
    if (key == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, config_.tooltip.c_str(), "");
    }
    if (key == "ItemIsMenu") return g_variant_new_boolean(config_.menu_on_left_click);
    if (key == "Menu") return g_variant_new_object_path(menu_path_.c_str());
    return nullptr;
  }

  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!pixmap_.empty()) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(), 1);
      g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(config_.icon.width),
                            static_cast<gint32>(config_.icon.height), bytes);
    }
    return g_variant_builder_end(&builder);
  }

  void deliver(TrayEvent event) {
    // A copy, for the same reason as with menu activations.
    auto handler = config_.on_event;
    if (handler) handler(app_, event);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<StatusNotifierImpl*>(data);
    const std::string_view name(method);
    // Answer first: the host should not wait for whatever the handler does.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      self->deliver({TrayEventKind::click, MouseButton::left, ButtonState::up});
    } else if (name == "SecondaryActivate") {
      self->deliver({TrayEventKind::click, MouseButton::middle, ButtonState::up});
    } else if (name == "ContextMenu") {
      // The host opens the exported menu itself; the click is only reported.
      self->deliver({TrayEventKind::click, MouseButton::right, ButtonState::up});
    }
    // Scroll: nothing of ours listens to the wheel.
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    GVariant* value = static_cast<StatusNotifierImpl*>(data)->property(name);
    if (!value) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
  }

  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    auto* self = activation->notifier;
    // A copy: the handler may end the tray (and with it this activation) while it runs.
    const std::string id = activation->id;
    auto handler = self->config_.on_menu;
    if (handler) handler(self->app_, id);
  }

  // dbusmenu exports the menu over the shared session connection from callbacks of its own,
  // after a hop through GLib's worker thread, so when that happens is not ours to order. A host
  // that hears of the item may read its menu at once; the name is taken (and the watcher told)
  // only once a call to this very connection finds the menu exported. A menu that never shows
  // up does not keep the icon away for long.
  void probe_menu_export() {
    const char* self_name = g_dbus_connection_get_unique_name(connection_.get());
    if (self_name == nullptr) {
      own_name();
      return;
    }
    g_dbus_connection_call(
        connection_.get(), self_name, menu_path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, cancellable_.get(), &StatusNotifierImpl::on_menu_probed, this);
  }

  static void on_menu_probed(GObject* source, GAsyncResult* result, gpointer data) {
    ErrorHolder error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply) g_variant_unref(reply);
    // Cancelled only when the item is being destroyed: `data` may be gone.
    if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<StatusNotifierImpl*>(data);
    if (reply || ++self->menu_probes_ >= kMenuProbeLimit) {
      self->own_name();
      return;
    }
    self->probe_timer_ =
        g_timeout_add(kMenuProbeIntervalMs, &StatusNotifierImpl::on_probe_timer, self);
  }

  static gboolean on_probe_timer(gpointer data) {
    auto* self = static_cast<StatusNotifierImpl*>(data);
    self->probe_timer_ = 0;
    self->probe_menu_export();
    return G_SOURCE_REMOVE;
  }

  void own_name() {
    own_id_ = g_bus_own_name_on_connection(
        connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        &StatusNotifierImpl::on_name_acquired, &StatusNotifierImpl::on_name_lost, this, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<StatusNotifierImpl*>(data)->start_watching();
  }

  static void on_name_lost(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierImpl*>(data);
    // Without the well-known name the host can still reach the item by the unique name, at
    // the standard object path.
    if (connection) {
      if (const char* unique = g_dbus_connection_get_unique_name(connection)) {
        self->registration_name_ = unique;
      }
    }
    self->start_watching();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<StatusNotifierImpl*>(data)->register_with_watcher();
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    ErrorHolder error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply) g_variant_unref(reply);
    // A refusal or a watcher that went away meanwhile is no failure of ours: the next watcher
    // to appear gets the registration again. A cancelled call means the item is gone.
  }

  App& app_;
  TrayConfig config_;
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<GCancellable> cancellable_;
  std::vector<std::uint8_t> pixmap_;
  std::string title_;
  std::string bus_name_;
  std::string registration_name_;
  std::string menu_path_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node_info_;
  GObjectPtr<DbusmenuMenuitem> root_;
  GObjectPtr<DbusmenuServer> server_;
  std::vector<std::unique_ptr<Activation>> activations_;
  guint registration_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  guint probe_timer_ = 0;
  int menu_probes_ = 0;
};

}  // namespace

std::vector<std::uint8_t> icon_to_argb32(const Icon& icon) {
  constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide) {
    return {};
  }
  const std::uint64_t pixels = std::uint64_t{icon.width} * icon.height;
  if (icon.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> argb(icon.rgba.size());
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  return argb;
}

Result<std::shared_ptr<MenuItem>> make_menu_item(const std::string& id, const std::string& text,
                                                 bool enabled, bool check_item, bool checked) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail("menu item text is not UTF-8");
  }
  GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
  if (!item) return fail("menu item \"" + id + "\" could not be created");
  dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                 escape_label(text).c_str());
  dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  if (check_item) {
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  return std::shared_ptr<MenuItem>(
      std::make_shared<DbusMenuItem>(id, std::move(item), text, check_item, checked));
}

Result<std::unique_ptr<StatusNotifier>> create_status_notifier(App& app, TrayConfig config) {
  ErrorHolder error;
  GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!connection) return fail(std::string("no session bus for the tray icon: ") + error.message());
  auto notifier =
      std::make_unique<StatusNotifierImpl>(app, std::move(config), std::move(connection));
  if (auto started = notifier->start(); !started) return Failure{started.error()};
  return std::unique_ptr<StatusNotifier>(std::move(notifier));
}

}  // namespace varnel::platform::gtk
