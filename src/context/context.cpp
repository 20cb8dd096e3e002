#include "context/context.hpp"

#include <charconv>
#include <stdexcept>

#include "context/page_scripts.hpp"
#include "context/permissions.hpp"
#include "platform/services.hpp"

namespace varnel {

namespace {

// A build may name another version (the tests build the next release from these sources).
#ifndef VARNEL_VERSION_TEXT
#define VARNEL_VERSION_TEXT "0.1.6"
#endif
constexpr const char* kVersionText = VARNEL_VERSION_TEXT;
constexpr const char* kIconFile = "32x32.png";
constexpr std::uint32_t kFallbackIconSize = 32;

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Varnel";
  window.width = 1400;
  window.height = 900;
  window.min_width = 720;
  window.min_height = 480;
  return window;
}

// Standard icon size per dimension, with 32 where the desktop reports nothing usable.
std::uint32_t icon_dimension(int reported) {
  return reported > 0 ? static_cast<std::uint32_t>(reported) : kFallbackIconSize;
}

std::optional<platform::Icon> default_window_icon() {
  auto png = embedded_icon(kIconFile);
  if (!png) return std::nullopt;
  auto decoded = platform::brotli_decode(*png);
  if (!decoded) return std::nullopt;
  return platform::decode_png_icon(
      std::span(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size()),
      icon_dimension(platform::standard_icon_width()),
      icon_dimension(platform::standard_icon_height()));
}

// The start-up thread hands this back to the start routine, which reports it.
[[noreturn]] void unrecoverable(const char* what) {
  throw std::runtime_error(what);
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(const std::string& text) {
  std::string_view rest = text;
  SemVer version;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (version.build.empty()) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    if (version.pre.empty()) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(rest.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::optional<std::string> PageTable::lookup(const std::string& path) const {
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return platform::brotli_decode(found->second);
}

AppContext build_app_context(PageTable pages) {
  AppContext context;
  context.config.product_name = "Varnel";
  context.config.version = kVersionText;
  context.config.identifier = "com.norvane.varnel";
  context.config.windows = {main_window_config()};
  context.config.frontend_dist = "../ui";
  context.config.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                               "icons/icon.icns", "icons/icon.ico"};
  context.config.global_bridge = true;

  context.pages = std::move(pages);
  context.default_window_icon = default_window_icon();

  auto version = parse_semver(kVersionText);
  if (!version) unrecoverable("the package version does not read as a semantic version");
  context.package = PackageInfo{"Varnel", *version, "", "Varnel for Codex", "varnel-desktop"};

  context.bridge = BridgeMode::plain;
  context.permissions = build_page_permissions();
  context.page_scripts = global_page_scripts();
  return context;
}

AppContext context_thread_body(PageTable pages) {
  return build_app_context(std::move(pages));
}

}  // namespace varnel
