// The compiled-in permission list and the check the shell makes on every page call of one of its
// own commands.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "context/permissions.hpp"

namespace varnel {
namespace {

std::string group_of(const std::string& key) {
  auto colon = key.find(':');
  auto bar = key.find('|');
  return key.substr(colon + 1, bar - colon - 1);
}

std::string command_of(const std::string& key) {
  return key.substr(key.find('|') + 1);
}

class PageList : public ::testing::Test {
 protected:
  Permissions list = build_page_permissions();
};

TEST_F(PageList, HoldsTheDefaultSetsOfTheNineGroups) {
  EXPECT_EQ(list.allowed.size(), 92u);
  std::map<std::string, int> counts;
  for (const auto& [key, grants] : list.allowed) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    ASSERT_NE(key.find('|'), std::string::npos) << key;
    ++counts[group_of(key)];
  }
  const std::map<std::string, int> expected{{"app", 8},   {"event", 4},   {"image", 5},
                                            {"menu", 22}, {"path", 8},    {"resources", 1},
                                            {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(counts, expected);
  EXPECT_TRUE(list.denied.empty());
}

TEST_F(PageList, EveryKeyHasOneGrantForTheMainWindowAndLocalPages) {
  for (const auto& [key, grants] : list.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    EXPECT_EQ(grants[0].origin, PageOrigin::local) << key;
  }
}

TEST_F(PageList, NamesTheCommandsPagesAskForMost) {
  for (const char* key :
       {"plugin:app|name", "plugin:app|version", "plugin:app|toolkit_version",
        "plugin:app|supports_multiple_windows", "plugin:window|inner_size", "plugin:window|title",
        "plugin:window|theme", "plugin:window|internal_toggle_maximize", "plugin:path|join",
        "plugin:event|listen", "plugin:webview|webview_size", "plugin:resources|close"}) {
    EXPECT_TRUE(list.allowed.contains(key)) << key;
  }
  // The shell's own version sorts between these two, with nothing else in between.
  auto found = list.allowed.find("plugin:app|toolkit_version");
  ASSERT_NE(found, list.allowed.end());
  EXPECT_EQ(std::prev(found)->first, "plugin:app|supports_multiple_windows");
  EXPECT_EQ(std::next(found)->first, "plugin:app|version");
}

TEST_F(PageList, GrantsNothingThatChangesAWindowOrEndsTheApplication) {
  const std::vector<std::string> refused{
      // application
      "plugin:app|app_hide", "plugin:app|app_show", "plugin:app|default_window_icon",
      "plugin:app|exit", "plugin:app|fetch_data_store_identifiers", "plugin:app|remove_data_store",
      "plugin:app|set_app_theme", "plugin:app|set_dock_visibility",
      // web views
      "plugin:webview|clear_all_browsing_data", "plugin:webview|create_webview",
      "plugin:webview|create_webview_window", "plugin:webview|print", "plugin:webview|reparent",
      "plugin:webview|set_webview_auto_resize", "plugin:webview|set_webview_background_color",
      "plugin:webview|set_webview_focus", "plugin:webview|set_webview_position",
      "plugin:webview|set_webview_size", "plugin:webview|set_webview_zoom",
      "plugin:webview|webview_close", "plugin:webview|webview_hide", "plugin:webview|webview_show",
      // windows
      "plugin:window|create", "plugin:window|show", "plugin:window|hide", "plugin:window|close",
      "plugin:window|destroy", "plugin:window|center", "plugin:window|minimize",
      "plugin:window|maximize", "plugin:window|unminimize", "plugin:window|unmaximize",
      "plugin:window|toggle_maximize", "plugin:window|start_dragging",
      "plugin:window|start_resize_dragging", "plugin:window|request_user_attention",
      "plugin:window|set_size", "plugin:window|set_position", "plugin:window|set_title",
      "plugin:window|set_focus", "plugin:window|set_icon", "plugin:window|set_decorations",
      "plugin:window|set_always_on_top", "plugin:window|set_fullscreen",
      "plugin:window|set_min_size", "plugin:window|set_resizable",
      // the start-at-login and message-dialog services, the single-instance guard
      "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
      "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|ask",
      "plugin:dialog|confirm", "plugin:single-instance|default",
      // the program's own commands never need an entry
      "runner_status", "open_hub", "open_hub_in_browser", "restart_runner"};
  for (const auto& key : refused) EXPECT_FALSE(list.allowed.contains(key)) << key;

  for (const auto& [key, grants] : list.allowed) {
    const std::string group = group_of(key);
    EXPECT_TRUE(group != "autostart" && group != "dialog" && group != "single-instance") << key;
    if (group == "window" || group == "webview") {
      // The window and web view grants are queries; no setter or drag slips in.
      const std::string command = command_of(key);
      EXPECT_NE(command.rfind("set_", 0), 0u) << key;
      EXPECT_NE(command.rfind("start_", 0), 0u) << key;
    }
  }
}

TEST_F(PageList, TheApplicationContextCarriesTheList) {
  AppContext context = build_app_context(PageTable{});
  EXPECT_EQ(context.permissions.allowed.size(), 92u);
  EXPECT_TRUE(context.permissions.denied.empty());
  EXPECT_TRUE(
      permission_allows(context.permissions, "plugin:window|title", "main", PageOrigin::local));
}

struct CheckCase {
  const char* key;
  const char* window;
  PageOrigin origin;
  bool allowed;
};

TEST_F(PageList, AllowsOnlyGrantedKeysInTheMainWindowFromLocalPages) {
  const CheckCase cases[] = {
      {"plugin:window|inner_size", "main", PageOrigin::local, true},
      {"plugin:window|title", "main", PageOrigin::local, true},
      {"plugin:window|theme", "main", PageOrigin::local, true},
      {"plugin:tray|set_tooltip", "main", PageOrigin::local, true},
      // another window
      {"plugin:window|inner_size", "settings", PageOrigin::local, false},
      {"plugin:window|inner_size", "main2", PageOrigin::local, false},
      {"plugin:window|inner_size", "Main", PageOrigin::local, false},
      {"plugin:window|inner_size", "", PageOrigin::local, false},
      // a remote page in the right window
      {"plugin:window|inner_size", "main", PageOrigin::remote, false},
      {"plugin:app|name", "main", PageOrigin::remote, false},
      // keys outside the list, or near misses of granted ones
      {"plugin:window|hide", "main", PageOrigin::local, false},
      {"plugin:window|close", "main", PageOrigin::local, false},
      {"plugin:window|set_position", "main", PageOrigin::local, false},
      {"plugin:window|set_size", "main", PageOrigin::local, false},
      {"plugin:app|exit", "main", PageOrigin::local, false},
      {"plugin:autostart|enable", "main", PageOrigin::local, false},
      {"plugin:dialog|message", "main", PageOrigin::local, false},
      {"plugin:window|inner_size ", "main", PageOrigin::local, false},
      {"plugin:Window|inner_size", "main", PageOrigin::local, false},
      {"window|inner_size", "main", PageOrigin::local, false},
      {"plugin:window|", "main", PageOrigin::local, false},
      {"", "main", PageOrigin::local, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_allows(list, c.key, c.window, c.origin), c.allowed)
        << c.key << " in " << c.window
        << (c.origin == PageOrigin::local ? " (local)" : " (remote)");
  }
}

TEST(PermissionCheck, ADenialWinsOverAGrant) {
  Permissions list = build_page_permissions();
  list.denied["plugin:window|title"] = {Grant{{"m*"}, {}, PageOrigin::local}};
  EXPECT_FALSE(permission_allows(list, "plugin:window|title", "main", PageOrigin::local));
  EXPECT_TRUE(permission_allows(list, "plugin:window|theme", "main", PageOrigin::local));
  // A denial with no grant detail covers every window.
  list.denied["plugin:window|theme"] = {};
  EXPECT_FALSE(permission_allows(list, "plugin:window|theme", "main", PageOrigin::local));
}

TEST(PermissionCheck, AnyOfSeveralGrantsAndPatternsMayApply) {
  Permissions list;
  list.allowed["plugin:window|title"] = {Grant{{"settings"}, {}, PageOrigin::local},
                                         Grant{{"tool-?", "pre*"}, {}, PageOrigin::remote}};
  EXPECT_TRUE(permission_allows(list, "plugin:window|title", "settings", PageOrigin::local));
  EXPECT_FALSE(permission_allows(list, "plugin:window|title", "settings", PageOrigin::remote));
  // A grant for remote pages also covers local ones; the reverse never holds.
  EXPECT_TRUE(permission_allows(list, "plugin:window|title", "tool-1", PageOrigin::remote));
  EXPECT_TRUE(permission_allows(list, "plugin:window|title", "preview", PageOrigin::local));
  EXPECT_FALSE(permission_allows(list, "plugin:window|title", "tool-12", PageOrigin::remote));
  // A grant without window patterns applies to no window.
  list.allowed["plugin:window|theme"] = {Grant{{}, {}, PageOrigin::local}};
  EXPECT_FALSE(permission_allows(list, "plugin:window|theme", "main", PageOrigin::local));
}

struct PatternCase {
  const char* pattern;
  const char* label;
  bool matches;
};

TEST(WindowPattern, MatchesGlobStyle) {
  const PatternCase cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"main", "xmain", false},
      {"main", "MAIN", false},
      {"main", "", false},
      {"", "", true},
      {"", "main", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"m*", "main", true},
      {"m*", "xm", false},
      {"*n", "main", true},
      {"*a*", "main", true},
      {"*a*", "moin", false},
      {"m*n", "mn", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"*in*in", "pinkin", true},
      {"*in*in", "pinkink", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"?ain", "main", true},
      {"?ain", "ain", false},
      {"ma??", "main", true},
      {"ma??", "mai", false},
      {"ma?", "main", false},
      {"**", "x", true},
      {"*?", "", false},
      {"*?", "x", true},
      // `?` stands for one character, whatever its encoded length
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"win-?", "win-\xe2\x82\xac", true},
      {"*\xc3\xa9", "caf\xc3\xa9", true},
      // only `*` and `?` are special
      {"[m]ain", "main", false},
      {"[m]ain", "[m]ain", true},
      {"m.in", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.matches)
        << "'" << c.pattern << "' against '" << c.label << "'";
  }
}

TEST(Refusal, NamesTheKeyAndIsNotTheUnsupportedAnswer) {
  std::string text = permission_refusal("plugin:window|hide");
  EXPECT_EQ(text.rfind("plugin:window|hide", 0), 0u) << text;
  EXPECT_NE(text.find("not allowed"), std::string::npos) << text;
  EXPECT_EQ(text.find("not supported"), std::string::npos) << text;
}

}  // namespace
}  // namespace varnel
