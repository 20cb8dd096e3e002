#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

// Text the page sent, as UTF-8. Script strings are UTF-16 and may hold a lone surrogate, at
// which JSC's UTF-8 conversion silently cuts the text short. Their JSON form keeps every
// character, a lone surrogate as an escape, so the text is read from that.
struct PageText {
  std::string text;  // a lone surrogate written as \uXXXX
  bool well_formed = true;
};

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The four hexadecimal digits of a \u escape at `at`, or nothing.
std::optional<std::uint32_t> escape_unit(std::string_view json, std::size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    char c = json[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

// Decodes one JSON string literal as JSON.stringify writes it.
std::optional<PageText> decode_json_string(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  json = json.substr(0, json.size() - 1);
  PageText out;
  out.text.reserve(json.size());
  for (std::size_t i = 1; i < json.size();) {
    if (json[i] != '\\') {
      out.text += json[i++];
      continue;
    }
    if (i + 1 >= json.size()) return std::nullopt;
    char escaped = json[i + 1];
    static constexpr std::string_view kShort = "\"\\/bfnrt";
    static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
    if (auto at = kShort.find(escaped); at != std::string_view::npos) {
      out.text += kMeaning[at];
      i += 2;
      continue;
    }
    auto unit = escape_unit(json, i);
    if (!unit) return std::nullopt;
    i += 6;
    if (*unit >= 0xD800 && *unit < 0xDC00) {
      if (auto low = escape_unit(json, i); low && *low >= 0xDC00 && *low < 0xE000) {
        append_utf8(out.text, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        i += 6;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit < 0xE000) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.text += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.text += kHex[(*unit >> shift) & 0xF];
      out.well_formed = false;
      continue;
    }
    append_utf8(out.text, *unit);
  }
  return out;
}

// The string property's text; a property that is not a string reads as the empty text.
PageText text_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return {};
  GCharPtr json(jsc_value_to_json(value.get(), 0));
  if (!json) return {};
  auto text = decode_json_string(json.get());
  if (!text) return {"", false};
  return std::move(*text);
}

// The length of a string property in UTF-16 code units, read without converting the string;
// nothing when the property is not a string.
std::optional<double> string_length(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(value.get(), "length"));
  if (!length || !jsc_value_is_number(length.get())) return std::nullopt;
  return jsc_value_to_double(length.get());
}

constexpr std::size_t kCallTokenBytes = 16;

bool is_local_address(const url::Url& address) {
  return address.scheme() == "http" && address.hostname() == kLocalHost;
}

std::filesystem::path app_data_dir(const std::string& identifier, bool cache) {
  return std::filesystem::path(cache ? g_get_user_cache_dir() : g_get_user_data_dir()) / identifier;
}

}  // namespace

WebWindow::WebWindow(DesktopApp& app, const WindowConfig& config)
    : app_(app), label_(config.label) {
  const std::string& identifier = app.context().config.identifier;
  // Cookies and storage persist between runs, in the user's data folder.
  std::string data = app_data_dir(identifier, false).string();
  std::string cache = app_data_dir(identifier, true).string();
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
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
  install_call_token();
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
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_data(const_cast<guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                 8, static_cast<int>(icon->width), static_cast<int>(icon->height),
                                 static_cast<int>(icon->width * 4), nullptr, nullptr));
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
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content_manager_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
}

std::string WebWindow::install_call_token() {
  unsigned char random[kCallTokenBytes];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : random) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  webkit_user_content_manager_remove_all_scripts(content_manager_.get());
  for (std::string script : app_.context().page_scripts) {
    std::string_view placeholder = kCallTokenPlaceholder;
    for (auto at = script.find(placeholder); at != std::string::npos;
         at = script.find(placeholder, at + token.size())) {
      script.replace(at, placeholder.size(), token);
    }
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_.get(), user_script);
    webkit_user_script_unref(user_script);
  }
  installed_token_ = token;
  return token;
}

void WebWindow::load_url(const std::string& href) {
  // The document shown now keeps its token until the new one commits: this load may never
  // replace it.
  constexpr std::size_t kMaxIssued = 8;
  if (issued_tokens_.size() == kMaxIssued) issued_tokens_.pop_front();
  issued_tokens_.push_back(install_call_token());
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
                          : std::string(
                                "<!doctype html><meta charset=utf-8><title>Varnel</title>"
                                "<p>Not found</p>");
  constexpr std::size_t kMaxIssued = 8;
  if (issued_local_.size() == kMaxIssued) issued_local_.pop_front();
  issued_local_.push_back(address->href());
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  webkit_web_view_load_bytes(view_, bytes, "text/html", "UTF-8", address->href().c_str());
  g_bytes_unref(bytes);
  return true;
}

void WebWindow::unminimize() {
  gtk_window_deiconify(window_);
}

void WebWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
}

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
    // The shell's own pages are content it hands over, which WebKit takes without asking about
    // a response: an answer about the local host always came from the network. It is dropped,
    // for the top document as for a frame, so nothing but the shell's own content is ever shown
    // there.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!uri) return FALSE;
    auto address = url::parse(uri);
    if (!address || !is_local_address(*address)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  auto address = url::parse(uri);
  if (!address || !is_local_address(*address)) return FALSE;
  // A navigation decision does not tell a frame from the top document, nor the shell's own load
  // from a page's navigation to the same address. While the shell has a load of an address on
  // its way, every navigation there is let through, and none of them takes the shell's record of
  // its load: the shell's own reaches the top document with its content, anything else would
  // have to come from the network, whose answer is dropped (see above). The record is used only
  // when the top document commits.
  if (std::find(self->issued_local_.begin(), self->issued_local_.end(), address->href()) !=
      self->issued_local_.end()) {
    return FALSE;
  }
  // Every other navigation to the local host gets nothing, and the document that asked stays
  // where it is. Never let it through either: the host would be looked up on the network. A
  // reload of a shell page is the one exception; frames never hold one, so it can only be the
  // top document's.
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
  // Only the top document commits here, and at the local host only with content the shell handed
  // over: the page is the shell's when its address is one the shell loaded, and the loads issued
  // before it are over.
  const char* uri = webkit_web_view_get_uri(view);
  auto issued = uri ? std::find(self->issued_local_.begin(), self->issued_local_.end(), uri)
                    : self->issued_local_.end();
  self->page_is_local_ = issued != self->issued_local_.end();
  if (self->page_is_local_) self->issued_local_.erase(self->issued_local_.begin(), issued + 1);
  // The new document got the page scripts as they stood when it was made: with one of the tokens
  // issued since the last commit, or, when the shell asked for no load, with the one installed.
  // The document it replaced is gone, and its token with it.
  self->accepted_tokens_.clear();
  if (self->issued_tokens_.empty()) {
    self->accepted_tokens_.push_back(self->installed_token_);
  } else {
    self->accepted_tokens_.assign(self->issued_tokens_.begin(), self->issued_tokens_.end());
  }
  self->issued_tokens_.clear();
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
  // A navigation let through to the local host that failed on the network is not the shell's:
  // WebKit's error page would stand at the address of a shell page, so none is shown there.
  if (!uri) return FALSE;
  auto address = url::parse(uri);
  return address && is_local_address(*address) ? TRUE : FALSE;
}

bool WebWindow::trusts(JSCValue* message) const {
  if (!page_is_local_) return false;
  // A frame of another origin inside a served page sees the message handler too, but not the
  // top document's token. Its length is checked first, so that a large text costs nothing.
  if (string_length(message, "token") != static_cast<double>(kCallTokenBytes * 2)) return false;
  PageText token = text_property(message, "token");
  return token.well_formed && std::find(accepted_tokens_.begin(), accepted_tokens_.end(),
                                        token.text) != accepted_tokens_.end();
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  auto answer = std::make_unique<BridgeReply>(reply, jsc_value_get_context(message));
  if (!jsc_value_is_object(message)) {
    answer->reject("malformed call");
    return TRUE;
  }
  // Trust is decided first, from the shown document and the token alone: an untrusted call is
  // refused before its name or its arguments are read, however large they are.
  IncomingCall incoming;
  bool trusted = self->trusts(message);
  if (trusted) {
    PageText name = text_property(message, "cmd");
    PageText args = text_property(message, "args");
    incoming.call.command = std::move(name.text);
    incoming.name_well_formed = name.well_formed;
    incoming.call.args_json = std::move(args.text);
    incoming.args_well_formed = args.well_formed;
  }
  self->app_.handle_page_call(*self, incoming, trusted, std::move(answer));
  return TRUE;
}

}  // namespace varnel::platform::gtk
