#pragma once
// Start at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<product>.desktop
// (~/.config/autostart when the variable is unset or not an absolute path). The session starts
// every entry there that is not hidden or switched off.

#include <filesystem>
#include <string>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace varnel::platform::gtk {

class XdgAutostart final : public Autostart {
 public:
  // The entry launches `executable` without arguments; it must be an absolute path.
  XdgAutostart(std::string product_name, std::filesystem::path executable);

  // Whether the entry exists and is neither Hidden=true nor X-GNOME-Autostart-enabled=false.
  // An entry that exists but cannot be read is an error.
  Result<bool> is_enabled() override;
  // Writes the entry afresh (replacing a hidden or switched-off one), creating the folder.
  Result<void> enable() override;
  // Removes the entry; a missing entry is no failure.
  Result<void> disable() override;

  // Where the entry lives now (the environment is read at each call).
  std::filesystem::path entry_path() const;

 private:
  std::string product_name_;
  std::filesystem::path executable_;
};

// The Exec value for a program without arguments, quoted by the Desktop Entry rules when the
// path holds a reserved character, with "%" doubled. Before the key file's own string escaping.
std::string desktop_exec_for(const std::string& program);

}  // namespace varnel::platform::gtk
