#include "context/permissions.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

namespace {

struct GrantedGroup {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The default command set of each built-in group: what a page may ask the shell without being
// able to change a window, end the application or reach the start-at-login and dialog services.
const std::array<GrantedGroup, 9>& granted_groups() {
  static const std::array<GrantedGroup, 9> groups{{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "toolkit_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  }};
  return groups;
}

// Length of the UTF-8 sequence that starts with this byte; a stray byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

bool matches_from(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point: the last '*' seen and where its match ended.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      // One character, not one byte, so a label in any script matches as written.
      std::size_t length = sequence_length(static_cast<unsigned char>(text[t]));
      if (t + length > text.size()) length = text.size() - t;
      ++p;
      t += length;
      continue;
    }
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
      continue;
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    resume += sequence_length(static_cast<unsigned char>(text[resume]));
    t = resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool grant_applies(const Grant& grant, const std::string& window_label, PageOrigin origin) {
  // A grant for locally served pages never covers a remote page.
  if (grant.origin == PageOrigin::local && origin != PageOrigin::local) return false;
  for (const auto& pattern : grant.windows) {
    if (window_pattern_matches(pattern, window_label)) return true;
  }
  return false;
}

bool any_grant_applies(const std::vector<Grant>& grants, const std::string& window_label,
                       PageOrigin origin) {
  for (const auto& grant : grants) {
    if (grant_applies(grant, window_label, origin)) return true;
  }
  return false;
}

// A denial is never narrowed by the page's origin, and one without window patterns covers
// every window.
bool denial_applies(const std::vector<Grant>& denials, const std::string& window_label) {
  if (denials.empty()) return true;
  for (const auto& denial : denials) {
    if (denial.windows.empty()) return true;
    for (const auto& pattern : denial.windows) {
      if (window_pattern_matches(pattern, window_label)) return true;
    }
  }
  return false;
}

}  // namespace

bool window_pattern_matches(const std::string& pattern, const std::string& label) {
  return matches_from(pattern, label);
}

Permissions build_page_permissions() {
  Permissions permissions;
  for (const auto& [group, commands] : granted_groups()) {
    for (auto command : commands) {
      std::string key = "plugin:";
      key.append(group).append("|").append(command);
      Grant grant;
      grant.windows = {"main"};
      grant.origin = PageOrigin::local;
      permissions.allowed.emplace(std::move(key), std::vector<Grant>{std::move(grant)});
    }
  }
  return permissions;
}

bool permission_allows(const Permissions& permissions, const std::string& key,
                       const std::string& window_label, PageOrigin origin) {
  if (auto denied = permissions.denied.find(key);
      denied != permissions.denied.end() && denial_applies(denied->second, window_label)) {
    return false;
  }
  auto allowed = permissions.allowed.find(key);
  return allowed != permissions.allowed.end() &&
         any_grant_applies(allowed->second, window_label, origin);
}

std::string permission_refusal(const std::string& key) {
  return key + " not allowed: the command is not granted to this page";
}

}  // namespace varnel
