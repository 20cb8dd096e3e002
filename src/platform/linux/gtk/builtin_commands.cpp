#include "platform/linux/gtk/builtin_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "platform/linux/gtk/gtk_app.hpp"
#include "platform/services.hpp"

namespace varnel::platform::gtk {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A command's failure that the page sees as the rejection text.
struct CommandError {
  std::string text;
};

// The arguments a command reads; the page always sends an object (an empty one when it had none).
struct Args {
  const json& value;
  const std::string& key;

  [[noreturn]] void invalid(const std::string& what) const {
    throw CommandError{key + ": invalid arguments: " + what};
  }
  const json* find(const char* name) const {
    auto found = value.find(name);
    return found == value.end() || found->is_null() ? nullptr : &*found;
  }
  std::string string(const char* name) const {
    const json* found = find(name);
    if (!found || !found->is_string()) invalid(std::string("`") + name + "` must be a string");
    return found->get<std::string>();
  }
  std::optional<std::string> optional_string(const char* name) const {
    if (!find(name)) return std::nullopt;
    return string(name);
  }
  std::vector<std::string> strings(const char* name) const {
    const json* found = find(name);
    if (!found || !found->is_array())
      invalid(std::string("`") + name + "` must be a list of strings");
    std::vector<std::string> list;
    for (const auto& item : *found) {
      if (!item.is_string()) invalid(std::string("`") + name + "` must be a list of strings");
      list.push_back(item.get<std::string>());
    }
    return list;
  }
  double number(const char* name) const {
    const json* found = find(name);
    if (!found || !found->is_number()) invalid(std::string("`") + name + "` must be a number");
    return found->get<double>();
  }
};

std::string dump(const json& value) {
  // ASCII-only output is also a valid script literal, which the event delivery relies on.
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

struct Call {
  DesktopApp& app;
  WebWindow& window;
  const std::string& key;
  const Args& args;
};

using Command = std::function<json(const Call&)>;

// ---- application ----

std::string toolkit_version() {
  return "GTK " + std::to_string(gtk_get_major_version()) + "." +
         std::to_string(gtk_get_minor_version()) + "." + std::to_string(gtk_get_micro_version()) +
         " / WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// ---- windows ----

// The window a query is about: the calling page's window, or the one named by `label`.
WebWindow& target_window(const Call& call) {
  auto label = call.args.optional_string("label");
  if (!label || *label == call.window.label()) return call.window;
  throw CommandError{call.key + ": no window labelled " + *label};
}

int scale_of(WebWindow& window) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window.gtk_window()));
}

json size_json(int width, int height, int scale) {
  return {{"width", width * scale}, {"height", height * scale}};
}
json position_json(int x, int y, int scale) {
  return {{"x", x * scale}, {"y", y * scale}};
}

GdkWindowState window_state(WebWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Sizes and positions are answered in physical pixels: GTK's logical pixels times the scale.
json inner_size(WebWindow& window) {
  int width = 0, height = 0;
  gtk_window_get_size(window.gtk_window(), &width, &height);
  return size_json(width, height, scale_of(window));
}

json outer_size(WebWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  if (!gdk) return inner_size(window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return size_json(frame.width, frame.height, scale_of(window));
}

json inner_position(WebWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  int x = 0, y = 0;
  if (gdk) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(window.gtk_window(), &x, &y);
  }
  return position_json(x, y, scale_of(window));
}

json outer_position(WebWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  int x = 0, y = 0;
  if (gdk) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    gtk_window_get_position(window.gtk_window(), &x, &y);
  }
  return position_json(x, y, scale_of(window));
}

bool ends_with_dark(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("_dark");
}

std::string theme(WebWindow& window) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window.gtk_window()));
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  GCharPtr owned(name);
  if (prefer_dark) return "dark";
  return owned && ends_with_dark(owned.get()) ? "dark" : "light";
}

json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  const char* maker = gdk_monitor_get_manufacturer(monitor);
  json name = nullptr;
  if (model && maker) {
    name = std::string(maker) + " " + model;
  } else if (model || maker) {
    name = std::string(model ? model : maker);
  }
  return {{"name", name},
          {"size", size_json(area.width, area.height, scale)},
          {"position", position_json(area.x, area.y, scale)},
          {"scaleFactor", scale}};
}

GdkDisplay* display_of(WebWindow& window) {
  return gtk_widget_get_display(GTK_WIDGET(window.gtk_window()));
}

json current_monitor(WebWindow& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  if (!gdk) return nullptr;
  return monitor_json(gdk_display_get_monitor_at_window(display_of(window), gdk));
}

json available_monitors(WebWindow& window) {
  GdkDisplay* display = display_of(window);
  json list = json::array();
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return list;
}

json monitor_from_point(const Call& call) {
  // The point is in physical pixels, like every position this shell reports.
  double x = call.args.number("x");
  double y = call.args.number("y");
  GdkDisplay* display = display_of(call.window);
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    double scale = gdk_monitor_get_scale_factor(monitor);
    if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
        y < (area.y + area.height) * scale) {
      return monitor_json(monitor);
    }
  }
  return nullptr;
}

json cursor_position(WebWindow& window) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) throw CommandError{"plugin:window|cursor_position: there is no pointer"};
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return position_json(x, y, scale_of(window));
}

// ---- paths ----

std::string normalize_path(const std::string& text) {
  if (text.empty()) return ".";
  std::string normal = fs::path(text).lexically_normal().string();
  // "a/b/" keeps no trailing separator unless it is the root itself.
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

std::string last_component(const std::string& text) {
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return "";
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

json basename(const Args& args) {
  std::string name = last_component(args.string("path"));
  if (auto ext = args.optional_string("ext")) {
    std::string suffix = ext->starts_with('.') ? *ext : "." + *ext;
    if (name.size() > suffix.size() && name.ends_with(suffix))
      name.resize(name.size() - suffix.size());
  }
  return name;
}

json dirname(const Args& args) {
  std::string text = args.string("path");
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

json join(const Args& args) {
  // Parts are joined as written, so an absolute part after the first one stays below it.
  std::string joined;
  for (const auto& part : args.strings("paths")) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize_path(joined);
}

json resolve(const Args& args) {
  // Like a shell's cd: each absolute part starts over, relative parts go below.
  fs::path resolved = fs::current_path();
  for (const auto& part : args.strings("paths")) {
    if (!part.empty()) resolved /= part;
  }
  return normalize_path(resolved.string());
}

std::optional<fs::path> special_dir(GUserDirectory which) {
  const gchar* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return fs::path(dir);
}

json resolve_directory(const Call& call) {
  std::string name = call.args.string("directory");
  const std::string& identifier = call.app.context().config.identifier;
  std::optional<fs::path> base;
  auto executable = current_executable_path();
  static const std::map<std::string, GUserDirectory> kSpecial{
      {"desktop", G_USER_DIRECTORY_DESKTOP},     {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD},   {"picture", G_USER_DIRECTORY_PICTURES},
      {"video", G_USER_DIRECTORY_VIDEOS},        {"audio", G_USER_DIRECTORY_MUSIC},
      {"public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"template", G_USER_DIRECTORY_TEMPLATES}};
  if (name == "home") {
    base = fs::path(g_get_home_dir());
  } else if (name == "config") {
    base = fs::path(g_get_user_config_dir());
  } else if (name == "data" || name == "localData") {
    base = fs::path(g_get_user_data_dir());
  } else if (name == "cache") {
    base = fs::path(g_get_user_cache_dir());
  } else if (name == "temp") {
    base = fs::path(g_get_tmp_dir());
  } else if (name == "runtime") {
    base = fs::path(g_get_user_runtime_dir());
  } else if (name == "appConfig") {
    base = fs::path(g_get_user_config_dir()) / identifier;
  } else if (name == "appData" || name == "appLocalData") {
    base = fs::path(g_get_user_data_dir()) / identifier;
  } else if (name == "appCache") {
    base = fs::path(g_get_user_cache_dir()) / identifier;
  } else if (name == "appLog") {
    base = fs::path(g_get_user_data_dir()) / identifier / "logs";
  } else if (name == "executable") {
    if (executable) base = executable->parent_path();
  } else if (name == "resource") {
    if (executable) base = executable->parent_path() / "resources";
  } else if (auto special = kSpecial.find(name); special != kSpecial.end()) {
    base = special_dir(special->second);
  } else {
    call.args.invalid("unknown directory `" + name + "`");
  }
  if (!base) throw CommandError{call.key + ": the " + name + " directory is not known"};
  if (auto below = call.args.optional_string("path"); below && !below->empty()) {
    *base /= fs::path(*below).relative_path();
  }
  return normalize_path(base->string());
}

// ---- events ----

// Page listeners, by window. Page calls and deliveries all run on the main thread, so the
// record needs no lock.
struct Listener {
  std::uint64_t id = 0;
  std::string window;
  std::string event;
  std::string page;  // the listening document's token; a new document has a new one
  std::uint64_t handler = 0;
};

struct EventListeners {
  std::uint64_t next_id = 1;
  std::vector<Listener> listeners;
};

EventListeners& listeners() {
  static EventListeners table;
  return table;
}

bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

bool valid_page_token(const std::string& token) {
  return !token.empty() && token.size() <= 64 &&
         std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c); });
}

std::string event_name(const Call& call) {
  std::string name = call.args.string("event");
  if (!valid_event_name(name)) {
    call.args.invalid("an event name holds only letters, digits, '-', '/', ':' and '_'");
  }
  return name;
}

struct Delivery {
  std::string window;
  std::uint64_t listener = 0;
};

void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  ErrorHolder error;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  // The page that listened is gone: its document no longer knows the handler.
  if (value && jsc_value_is_boolean(value.get()) && !jsc_value_to_boolean(value.get())) {
    auto& table = listeners().listeners;
    std::erase_if(table, [&](const Listener& listener) {
      return listener.id == delivery->listener && listener.window == delivery->window;
    });
  }
}

void deliver(WebWindow& window, const std::string& event, const json& payload) {
  // Only the shell's own pages hear events; a remote page in the window gets nothing.
  if (!window.page_is_local()) return;
  for (const auto& listener : listeners().listeners) {
    if (listener.window != window.label() || listener.event != event) continue;
    json message = {{"event", event}, {"id", listener.id}, {"payload", payload}};
    std::string script = "window.__varnelEventDispatch(" + dump(listener.page) + "," +
                         std::to_string(listener.handler) + "," + dump(message) + ")";
    webkit_web_view_evaluate_javascript(
        window.web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr, on_delivered, new Delivery{window.label(), listener.id});
  }
}

std::shared_ptr<WebWindow> web_window(DesktopApp& app, const std::string& label) {
  return std::dynamic_pointer_cast<WebWindow>(app.window(label));
}

json listen(const Call& call) {
  std::string event = event_name(call);
  std::string page = call.args.string("page");
  if (!valid_page_token(page)) call.args.invalid("`page` must be the page's token");
  double handler = call.args.number("handler");
  if (handler < 1 || handler > 9007199254740991.0 || std::floor(handler) != handler) {
    call.args.invalid("`handler` must be a positive whole number");
  }
  auto& table = listeners();
  // A window shows one document at a time: listeners of an earlier one are stale.
  std::erase_if(table.listeners, [&](const Listener& listener) {
    return listener.window == call.window.label() && listener.page != page;
  });
  Listener listener;
  listener.id = table.next_id++;
  listener.window = call.window.label();
  listener.event = std::move(event);
  listener.page = std::move(page);
  listener.handler = static_cast<std::uint64_t>(handler);
  table.listeners.push_back(listener);
  return listener.id;
}

json unlisten(const Call& call) {
  std::string event = event_name(call);
  double id = call.args.number("id");
  std::erase_if(listeners().listeners, [&](const Listener& listener) {
    return listener.window == call.window.label() && listener.event == event &&
           static_cast<double>(listener.id) == id;
  });
  return nullptr;
}

json emit(const Call& call) {
  std::string event = event_name(call);
  const json* payload = call.args.find("payload");
  json value = payload ? *payload : json();
  for (const auto& config : call.app.context().config.windows) {
    if (auto window = web_window(call.app, config.label)) deliver(*window, event, value);
  }
  return nullptr;
}

json emit_to(const Call& call) {
  std::string target = call.args.string("target");
  std::string event = event_name(call);
  const json* payload = call.args.find("payload");
  if (auto window = web_window(call.app, target))
    deliver(*window, event, payload ? *payload : json());
  return nullptr;
}

// ---- web views ----

json webview_position(WebWindow& window) {
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(window.web_view()), &area);
  return position_json(area.x, area.y, scale_of(window));
}

json webview_size(WebWindow& window) {
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(window.web_view()), &area);
  return size_json(area.width, area.height, scale_of(window));
}

// ---- the table ----

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table{
      {"plugin:app|name",
       [](const Call& c) -> json { return c.app.context().config.product_name; }},
      {"plugin:app|version",
       [](const Call& c) -> json { return c.app.context().package.version.text(); }},
      {"plugin:app|identifier",
       [](const Call& c) -> json { return c.app.context().config.identifier; }},
      {"plugin:app|toolkit_version", [](const Call&) -> json { return toolkit_version(); }},
      // The program is not told how it was packaged.
      {"plugin:app|bundle_type", [](const Call&) -> json { return nullptr; }},
      {"plugin:app|supports_multiple_windows", [](const Call&) -> json { return false; }},

      {"plugin:event|listen", listen},
      {"plugin:event|unlisten", unlisten},
      {"plugin:event|emit", emit},
      {"plugin:event|emit_to", emit_to},

      {"plugin:path|basename", [](const Call& c) { return basename(c.args); }},
      {"plugin:path|dirname", [](const Call& c) { return dirname(c.args); }},
      {"plugin:path|extname",
       [](const Call& c) -> json { return extension_of(last_component(c.args.string("path"))); }},
      {"plugin:path|join", [](const Call& c) { return join(c.args); }},
      {"plugin:path|normalize",
       [](const Call& c) -> json { return normalize_path(c.args.string("path")); }},
      {"plugin:path|resolve", [](const Call& c) { return resolve(c.args); }},
      {"plugin:path|is_absolute",
       [](const Call& c) -> json { return fs::path(c.args.string("path")).is_absolute(); }},
      {"plugin:path|resolve_directory", resolve_directory},

      {"plugin:webview|get_all_webviews",
       [](const Call& c) -> json {
         return json::array({{{"label", c.window.label()}, {"windowLabel", c.window.label()}}});
       }},
      {"plugin:webview|webview_position",
       [](const Call& c) { return webview_position(target_window(c)); }},
      {"plugin:webview|webview_size", [](const Call& c) { return webview_size(target_window(c)); }},

      {"plugin:window|get_all_windows",
       [](const Call& c) -> json { return json::array({c.window.label()}); }},
      {"plugin:window|inner_size", [](const Call& c) { return inner_size(target_window(c)); }},
      {"plugin:window|outer_size", [](const Call& c) { return outer_size(target_window(c)); }},
      {"plugin:window|inner_position",
       [](const Call& c) { return inner_position(target_window(c)); }},
      {"plugin:window|outer_position",
       [](const Call& c) { return outer_position(target_window(c)); }},
      {"plugin:window|title",
       [](const Call& c) -> json {
         const gchar* title = gtk_window_get_title(target_window(c).gtk_window());
         return std::string(title ? title : "");
       }},
      {"plugin:window|theme", [](const Call& c) -> json { return theme(target_window(c)); }},
      {"plugin:window|scale_factor",
       [](const Call& c) -> json { return static_cast<double>(scale_of(target_window(c))); }},
      {"plugin:window|is_visible",
       [](const Call& c) -> json {
         return gtk_widget_get_visible(GTK_WIDGET(target_window(c).gtk_window())) != FALSE;
       }},
      {"plugin:window|is_focused",
       [](const Call& c) -> json {
         return gtk_window_is_active(target_window(c).gtk_window()) != FALSE;
       }},
      {"plugin:window|is_maximized",
       [](const Call& c) -> json {
         return gtk_window_is_maximized(target_window(c).gtk_window()) != FALSE;
       }},
      {"plugin:window|is_minimized",
       [](const Call& c) -> json {
         return (window_state(target_window(c)) & GDK_WINDOW_STATE_ICONIFIED) != 0;
       }},
      {"plugin:window|is_fullscreen",
       [](const Call& c) -> json {
         return (window_state(target_window(c)) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
       }},
      {"plugin:window|is_always_on_top",
       [](const Call& c) -> json {
         return (window_state(target_window(c)) & GDK_WINDOW_STATE_ABOVE) != 0;
       }},
      {"plugin:window|is_resizable",
       [](const Call& c) -> json {
         return gtk_window_get_resizable(target_window(c).gtk_window()) != FALSE;
       }},
      // GTK 3 ties maximizing to resizing and offers no way to take minimizing away.
      {"plugin:window|is_maximizable",
       [](const Call& c) -> json {
         return gtk_window_get_resizable(target_window(c).gtk_window()) != FALSE;
       }},
      {"plugin:window|is_minimizable",
       [](const Call& c) -> json {
         (void)target_window(c);
         return true;
       }},
      {"plugin:window|is_closable",
       [](const Call& c) -> json {
         return gtk_window_get_deletable(target_window(c).gtk_window()) != FALSE;
       }},
      {"plugin:window|is_decorated",
       [](const Call& c) -> json {
         return gtk_window_get_decorated(target_window(c).gtk_window()) != FALSE;
       }},
      {"plugin:window|is_enabled",
       [](const Call& c) -> json {
         return gtk_widget_is_sensitive(GTK_WIDGET(target_window(c).gtk_window())) != FALSE;
       }},
      {"plugin:window|current_monitor",
       [](const Call& c) { return current_monitor(target_window(c)); }},
      {"plugin:window|primary_monitor",
       [](const Call& c) {
         return monitor_json(gdk_display_get_primary_monitor(display_of(target_window(c))));
       }},
      {"plugin:window|available_monitors",
       [](const Call& c) { return available_monitors(target_window(c)); }},
      {"plugin:window|monitor_from_point", monitor_from_point},
      {"plugin:window|cursor_position",
       [](const Call& c) { return cursor_position(target_window(c)); }},
      {"plugin:window|internal_toggle_maximize",
       [](const Call& c) -> json {
         GtkWindow* gtk = target_window(c).gtk_window();
         if (!gtk_window_get_resizable(gtk)) return nullptr;
         if (gtk_window_is_maximized(gtk)) {
           gtk_window_unmaximize(gtk);
         } else {
           gtk_window_maximize(gtk);
         }
         return nullptr;
       }},
  };
  return table;
}

}  // namespace

bool builtin_command_supported(const std::string& key) {
  return commands().contains(key);
}

namespace {

// How deep arrays and objects nest in a JSON text; brackets inside strings do not count.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

void run_builtin_command(DesktopApp& app, WebWindow& window, const PageCall& call, Reply& reply) {
  auto command = commands().find(call.command);
  if (command == commands().end()) {
    reply.reject(call.command + " is not supported on this platform");
    return;
  }
  // Values are copied and written out recursively; a page must not be able to exhaust the
  // stack with them. The arguments object itself is one level above a payload.
  if (nesting_depth(call.args_json) > kMaxPayloadDepth + 1) {
    reply.reject(call.command + ": invalid arguments: nested deeper than " +
                 std::to_string(kMaxPayloadDepth) + " levels");
    return;
  }
  json args =
      json::parse(call.args_json.empty() ? std::string("{}") : call.args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    reply.reject(call.command + ": invalid arguments: an object is expected");
    return;
  }
  Args view{args, call.command};
  try {
    json result = command->second(Call{app, window, call.command, view});
    reply.resolve(dump(result));
  } catch (const CommandError& error) {
    reply.reject(error.text);
  } catch (const std::exception& error) {
    reply.reject(call.command + " failed: " + error.what());
  }
}

}  // namespace varnel::platform::gtk
