#include "platform/linux/gtk/autostart.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/linux/gtk/gobject_ptr.hpp"

namespace varnel::platform::gtk {

namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

struct KeyFileFree {
  void operator()(GKeyFile* file) const {
    if (file) g_key_file_free(file);
  }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

bool needs_quotes(std::string_view program) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return program.empty() || program.find_first_of(kReserved) != std::string_view::npos;
}

// A boolean key that is present and reads as `value`; a missing or malformed key is neither.
bool key_is(GKeyFile* file, const char* key, bool value) {
  ErrorHolder error;
  const gboolean read = g_key_file_get_boolean(file, kGroup, key, error.out());
  if (error) return false;
  return (read != FALSE) == value;
}


}  // namespace

std::string desktop_exec_for(const std::string& program) {
  std::string quoted;
  const bool quote = needs_quotes(program);
  if (quote) quoted.push_back('"');
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');  // a lone % would start a field code
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  return quoted;
}

XdgAutostart::XdgAutostart(std::string product_name, std::filesystem::path executable)
    : product_name_(std::move(product_name)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostart::entry_path() const {
  // Read afresh each time: GLib's own lookup caches the first answer for the process's life.
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    config = std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".config";
  }
  return config / "autostart" / (product_name_ + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() {
  const auto path = entry_path();
  std::error_code code;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, code))) return false;
  // Not GLib's own loader: it opens the file in blocking mode, so a FIFO at the entry's place
  // would hold up the setup hook for good.
  auto text = platform::read_regular_file(path);
  if (!text) {
    return fail("start-at-login entry " + path.string() + " cannot be read: " + text.error());
  }
  KeyFilePtr file(g_key_file_new());
  ErrorHolder error;
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE,
                                 error.out())) {
    return fail("start-at-login entry " + path.string() + " cannot be read: " + error.message());
  }
  if (key_is(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, true)) return false;
  if (key_is(file.get(), "X-GNOME-Autostart-enabled", false)) return false;
  return true;
}

Result<void> XdgAutostart::enable() {
  if (executable_.empty() || !executable_.is_absolute()) {
    return fail("start-at-login needs the program's absolute path, not \"" + executable_.string() +
                "\"");
  }
  const std::string program = executable_.string();
  if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr)) {
    return fail("start-at-login: the program's path is not UTF-8");
  }
  const auto path = entry_path();
  std::error_code code;
  std::filesystem::create_directories(path.parent_path(), code);
  if (code) {
    return fail("start-at-login folder " + path.parent_path().string() + ": " + code.message());
  }

  KeyFilePtr file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE,
                        G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, product_name_.c_str());
  // The key file's string escaping (a backslash becomes "\\") comes on top of Exec's quoting,
  // in the order the Desktop Entry rules undo them.
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC,
                        desktop_exec_for(program).c_str());
  ErrorHolder error;
  // Written under a temporary name and renamed, so the session never reads half an entry.
  if (!g_key_file_save_to_file(file.get(), path.c_str(), error.out())) {
    return fail("start-at-login entry " + path.string() + ": " + error.message());
  }
  return {};
}

Result<void> XdgAutostart::disable() {
  const auto path = entry_path();
  std::error_code code;
  std::filesystem::remove(path, code);
  if (code) return fail("start-at-login entry " + path.string() + ": " + code.message());
  return {};
}

}  // namespace varnel::platform::gtk
