#pragma once
// The program's compiled-in description of itself.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace varnel {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  // major.minor.patch, then "-pre" and "+build" when present.
  std::string text() const;
};

std::optional<SemVer> parse_semver(const std::string& text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // start page, relative to the local page host
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool file_drop = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;
  std::vector<std::string> icon_files;
  bool global_bridge = true;
};

// Read-only map from a page path ("/index.html") to its Brotli-compressed bytes.
struct PageTable {
  std::map<std::string, std::span<const std::uint8_t>> files;

  // The decompressed file, or nothing when the path is unknown or the data is damaged.
  std::optional<std::string> lookup(const std::string& path) const;
};

enum class PageOrigin { local, remote };

struct Grant {
  std::vector<std::string> windows;  // label patterns
  std::vector<std::string> webviews;
  PageOrigin origin = PageOrigin::local;
};

struct Permissions {
  std::map<std::string, std::vector<Grant>> allowed;  // sorted by key
  std::map<std::string, std::vector<Grant>> denied;
};

enum class BridgeMode { plain, isolated };

struct AppContext {
  AppConfig config;
  PageTable pages;
  std::optional<platform::Icon> default_window_icon;
  PackageInfo package;
  BridgeMode bridge = BridgeMode::plain;
  Permissions permissions;
  std::vector<std::string> page_scripts;  // added to every page, in this order
};

// Built once, on the start-up thread. A broken constant throws, and the thread hands it back.
AppContext build_app_context(PageTable pages);
AppContext context_thread_body(PageTable pages);

// The table generated from ui/ at build time.
PageTable embedded_page_table();
// The icon PNGs embedded at build time, by file name ("32x32.png", ...); Brotli-compressed.
std::optional<std::span<const std::uint8_t>> embedded_icon(const std::string& name);

}  // namespace varnel
