#include "platform/linux/gtk/builtin_commands.hpp"

namespace varnel::platform::gtk {

void run_builtin_command(DesktopApp&, WebWindow&, const PageCall& call, Reply& reply) {
  reply.reject(call.command + " is not supported");
}

}  // namespace varnel::platform::gtk
