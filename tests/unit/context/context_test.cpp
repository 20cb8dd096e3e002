#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "context/context.hpp"
#include "platform/services.hpp"

namespace varnel {
namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ContextTest, CompiledInValues) {
  AppContext context = build_app_context(embedded_page_table());
  EXPECT_EQ(context.config.product_name, "Varnel");
  EXPECT_EQ(context.config.version, "0.1.6");
  EXPECT_EQ(context.package.version.text(), "0.1.6");
  EXPECT_EQ(context.package.version.text(), context.config.version);
  EXPECT_EQ(context.package.name, "Varnel");
  EXPECT_EQ(context.package.description, "Varnel for Codex");
  EXPECT_EQ(context.package.package_name, "varnel-desktop");
  EXPECT_TRUE(std::regex_match(context.config.identifier, std::regex("[a-z]+\\.[a-z]+\\.varnel")))
      << context.config.identifier;
  EXPECT_TRUE(context.config.global_bridge);
  EXPECT_EQ(context.bridge, BridgeMode::plain);
  EXPECT_EQ(context.page_scripts.size(), 3u);

  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfig& window = context.config.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Varnel");
  EXPECT_EQ(window.width, 1400);
  EXPECT_EQ(window.height, 900);
  EXPECT_EQ(window.min_width, 720);
  EXPECT_EQ(window.min_height, 480);
  EXPECT_TRUE(window.resizable && window.visible && window.focus && window.closable);
  EXPECT_FALSE(window.center || window.incognito || window.maximized || window.fullscreen);
}

TEST(ContextTest, PageTableHoldsExactlyTheStatusPage) {
  AppContext context = build_app_context(embedded_page_table());
  ASSERT_EQ(context.pages.files.size(), 1u);
  EXPECT_EQ(context.pages.files.begin()->first, "/index.html");
  auto page = context.pages.lookup("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, read_source("ui/index.html"));
  EXPECT_FALSE(context.pages.lookup("/missing.html").has_value());
  EXPECT_FALSE(context.pages.lookup("index.html").has_value());
}

TEST(ContextTest, DefaultWindowIconIs32By32Rgba) {
  AppContext context = build_app_context(embedded_page_table());
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
  // The badge's corners are transparent, its middle is opaque.
  EXPECT_EQ(context.default_window_icon->rgba[3], 0);
  EXPECT_EQ(context.default_window_icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(ContextTest, DamagedPageDataIsNotServed) {
  static const std::uint8_t garbage[] = {0x1b, 0xff, 0x00, 0x13, 0x37};
  PageTable table;
  table.files.emplace("/index.html", std::span<const std::uint8_t>(garbage));
  EXPECT_FALSE(table.lookup("/index.html").has_value());
}

TEST(ContextTest, IconDecodingFailsSoftly) {
  static const std::uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_FALSE(platform::decode_png_icon(not_png, 32, 32).has_value());
  EXPECT_FALSE(platform::decode_png_icon({}, 32, 32).has_value());
}

TEST(ContextTest, SemanticVersionText) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"0.1.6", true},     {"1.2.3-rc.1", true}, {"1.2.3+build.5", true},
               {"1.2.3-a+b", true}, {"1.2", false},       {"01.2.3", false},
               {"1.2.3.4", false},  {"", false},          {"1.2.x", false}};
  for (const auto& c : cases) {
    auto version = parse_semver(c.text);
    EXPECT_EQ(version.has_value(), c.valid) << c.text;
    if (version) {
      EXPECT_EQ(version->text(), c.text);
    }
  }
}

}  // namespace
}  // namespace varnel
