#include <sys/random.h>

#include <algorithm>
#include <filesystem>

#include "context/page_scripts.hpp"
#include "platform/linux/gtk/gtk_app.hpp"
#include "url/url.hpp"

namespace varnel::platform::gtk {

namespace {

constexpr const char* kLocalHost = "varnel.localhost";
constexpr const char* kBridgeHandler = "varnel";

// The answer channel of one page call; rejects the call if it is dropped unanswered.
class BridgeReply : public Reply {
 public:
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(ref_object(context)) {}
  ~BridgeReply() override {
    if (reply_) {
      webkit_script_message_reply_return_error_message(reply_, "the call was not answered");
      webkit_script_message_reply_unref(reply_);
    }
  }
  void resolve(std::string json) override {
    if (!reply_) return;
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), json.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
    release();
  }
  void reject(std::string text) override {
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    release();
  }

 private:
  void release() {
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
};

// The property's text with its length: a U+0000 inside stays part of it.
std::string string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return {};
  GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

bool is_local_address(const url::Url& address) {
  return address.scheme() == "http" && address.hostname() == kLocalHost;
}

std::filesystem::path app_data_dir(const std::string& identifier, bool cache) {
  return std::filesystem::path(cache ? g_get_user_cache_dir() : g_get_user_data_dir()) /
         identifier;
}

}  // namespace

WebWindow::WebWindow(DesktopApp& app, const WindowConfig& config)
    : app_(app), label_(config.label) {
  const std::string& identifier = app.context().config.identifier;
  // Cookies and storage persist between runs, in the user's data folder.
  std::string data = app_data_dir(identifier, false).string();
  std::string cache = app_data_dir(identifier, true).string();
  GObjectPtr<WebKitWebsiteDataManager> data_manager(
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                      cache.c_str(), nullptr));
  // WebKit measures each web process's memory every 30 s by reading /proc/self/smaps, about
  // 20 ms of CPU each time, shown or hidden: for a window that stays hidden most of the day, one
  // of the largest parts of its idle cost. Every two minutes still lets it give memory back
  // under pressure.
  constexpr double kMemoryCheckSeconds = 120.0;
  WebKitMemoryPressureSettings* memory_pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory_pressure, kMemoryCheckSeconds);
  web_context_.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(),
                   "memory-pressure-settings", memory_pressure, nullptr)));
  webkit_memory_pressure_settings_free(memory_pressure);

  content_manager_.reset(webkit_user_content_manager_new());
  renew_call_token();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                         kBridgeHandler, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content_manager_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_focus_on_map(window_, config.focus);
  gtk_window_set_position(window_, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (auto icon = app.context().default_window_icon) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        const_cast<guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr));
    GObjectPtr<GdkPixbuf> copy(pixbuf ? gdk_pixbuf_copy(pixbuf.get()) : nullptr);
    if (copy) gtk_window_set_icon(window_, copy.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

WebWindow::~WebWindow() = default;

void WebWindow::connect() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content_manager_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
}

void WebWindow::renew_call_token() {
  unsigned char random[16];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  call_token_.clear();
  for (unsigned char byte : random) {
    call_token_ += kHex[byte >> 4];
    call_token_ += kHex[byte & 0xF];
  }
  webkit_user_content_manager_remove_all_scripts(content_manager_.get());
  for (std::string script : app_.context().page_scripts) {
    std::string_view placeholder = kCallTokenPlaceholder;
    for (auto at = script.find(placeholder); at != std::string::npos;
         at = script.find(placeholder, at + call_token_.size())) {
      script.replace(at, placeholder.size(), call_token_);
    }
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_.get(), user_script);
    webkit_user_script_unref(user_script);
  }
}

void WebWindow::load_url(const std::string& href) {
  renew_call_token();
  if (serve_local(href)) return;
  // Local loads issued before this one are superseded; WebKit is not to let them through later.
  issued_local_.clear();
  webkit_web_view_load_uri(view_, href.c_str());
}

bool WebWindow::serve_local(const std::string& href) {
  auto address = url::parse(href);
  if (!address || !is_local_address(*address)) return false;
  std::string path = address->pathname();
  if (path == "/") path = "/index.html";
  auto page = app_.context().pages.lookup(path);
  std::string body = page ? std::move(*page)
                          : std::string("<!doctype html><meta charset=utf-8><title>Varnel</title>"
                                        "<p>Not found</p>");
  constexpr std::size_t kMaxIssued = 8;
  if (issued_local_.size() == kMaxIssued) issued_local_.pop_front();
  issued_local_.push_back(address->href());
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  webkit_web_view_load_bytes(view_, bytes, "text/html", "UTF-8", address->href().c_str());
  g_bytes_unref(bytes);
  return true;
}

void WebWindow::unminimize() { gtk_window_deiconify(window_); }

void WebWindow::show() { gtk_widget_show_all(GTK_WIDGET(window_)); }

void WebWindow::focus() {
  gtk_window_present(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

Result<void> WebWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  WindowEvent event(WindowEvent::Kind::close_requested);
  self->app_.handle_window_event(*self, event);
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Should a frame still have been let through to the local host, its answer is dropped.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!uri) return FALSE;
    auto address = url::parse(uri);
    if (!address || !is_local_address(*address)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  auto address = url::parse(uri);
  if (!address || !is_local_address(*address)) return FALSE;
  auto issued = std::find(self->issued_local_.begin(), self->issued_local_.end(), address->href());
  if (issued != self->issued_local_.end()) {
    self->issued_local_.erase(issued);
    self->allowed_local_ = address->href();
    return FALSE;
  }
  // The shell's pages go to the main frame only, and only when the shell loads them itself: a
  // navigation decision does not tell a frame from the top document, so every other navigation
  // to the local host gets nothing, and the document that asked stays where it is. Never let it
  // through either: the host would be looked up on the network. A reload of a shell page is the
  // one exception; frames never hold one, so it can only be the top document's.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD &&
      self->page_is_local_) {
    const char* shown = webkit_web_view_get_uri(self->view_);
    if (shown && address->href() == shown) {
      auto window = self->shared_from_this();
      self->app_.post([window, href = address->href()] { window->load_url(href); });
    }
  }
  return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  self->page_is_local_ = uri && !self->allowed_local_.empty() && self->allowed_local_ == uri;
  self->allowed_local_.clear();
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  auto answer = std::make_unique<BridgeReply>(reply, jsc_value_get_context(message));
  if (!jsc_value_is_object(message)) {
    answer->reject("malformed call");
    return TRUE;
  }
  PageCall call;
  call.command = string_property(message, "cmd");
  call.args_json = string_property(message, "args");
  // A frame of another origin inside a served page sees the message handler too, but not the
  // top document's token.
  bool trusted = self->page_is_local_ && string_property(message, "token") == self->call_token_;
  self->app_.handle_page_call(*self, call, trusted, std::move(answer));
  return TRUE;
}

}  // namespace varnel::platform::gtk
