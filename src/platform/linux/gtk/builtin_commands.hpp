#pragma once
// The shell's own page commands ("plugin:<group>|<command>"), run after the permission check.

#include <cstddef>
#include <string>

#include "platform/app.hpp"

namespace varnel::platform::gtk {

class DesktopApp;
class WebWindow;

// The deepest payload (arrays and objects in one another) a command takes; deeper arguments
// are refused with a text.
inline constexpr std::size_t kMaxPayloadDepth = 512;

// Answers the call: with the command's result as JSON text, or with the rejection
// "<key> is not supported on this platform" for a command this shell does not carry out.
//
// Argument shapes (all objects; `label` of window queries defaults to the calling window):
//   path: {path} for basename (optional ext), dirname, extname, normalize, is_absolute;
//         {paths: [...]} for join and resolve; {directory, path?} for resolve_directory.
//   event: listen {event, page, handler} answers a listener id; unlisten {event, id};
//          emit {event, payload?}; emit_to {target, event, payload?}. A delivery calls
//          window.__varnelEventDispatch(page, handler, {event, id, payload}) in the page.
//   window: monitor_from_point {x, y} in physical pixels.
void run_builtin_command(DesktopApp& app, WebWindow& window, const PageCall& call, Reply& reply);

// Whether this shell carries out the command behind a key.
bool builtin_command_supported(const std::string& key);

}  // namespace varnel::platform::gtk
