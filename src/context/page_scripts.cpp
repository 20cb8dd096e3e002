#include "context/page_scripts.hpp"

namespace varnel {

namespace {

// Defines window.varnel.invoke(command, args): a promise of the command's JSON result, or a
// rejection with the error text. Results travel as JSON text so member order survives.
constexpr const char* kBridgeScript = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.varnel;
  if (!handler) return;
  const invoke = (cmd, args) =>
    handler
      .postMessage({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })
      .then(
        (text) => JSON.parse(text),
        (error) => {
          throw error && typeof error === 'object' && 'message' in error ? error.message : error;
        },
      );
  Object.defineProperty(window, 'varnel', {
    value: Object.defineProperty({}, 'invoke', { value: invoke, enumerable: true }),
    enumerable: true,
  });
})();
)js";

constexpr const char* kAutostartScript = R"js((() => {
  if (!window.varnel) return;
  const invoke = window.varnel.invoke;
  Object.defineProperty(window.varnel, 'autostart', {
    value: Object.freeze({
      enable: () => invoke('plugin:autostart|enable'),
      disable: () => invoke('plugin:autostart|disable'),
      isEnabled: () => invoke('plugin:autostart|is_enabled'),
    }),
    enumerable: true,
  });
})();
)js";

constexpr const char* kDialogScript = R"js((() => {
  if (!window.varnel) return;
  const invoke = window.varnel.invoke;
  const message = (text, options = {}) =>
    invoke('plugin:dialog|message', { message: String(text), ...options });
  Object.defineProperty(window.varnel, 'dialog', {
    value: Object.freeze({
      message,
      ask: (text, options = {}) => message(text, { ...options, kind: 'ask' }),
      confirm: (text, options = {}) => message(text, { ...options, kind: 'confirm' }),
      open: (options = {}) => invoke('plugin:dialog|open', { options }),
      save: (options = {}) => invoke('plugin:dialog|save', { options }),
    }),
    enumerable: true,
  });
})();
)js";

}  // namespace

std::vector<std::string> global_page_scripts() {
  return {kBridgeScript, kAutostartScript, kDialogScript};
}

}  // namespace varnel
