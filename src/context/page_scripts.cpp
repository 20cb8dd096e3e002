#include "context/page_scripts.hpp"

namespace varnel {

namespace {

// Defines window.varnel.invoke(command, args): a promise of the command's JSON result, or a
// rejection with the error text. Results travel as JSON text so member order survives.
// Defines window.varnel.invoke(command, args): a promise of the command's JSON result, or a
// rejection with the error text. Results travel as JSON text so member order survives.
// window.varnel.event listens to and emits the shell's page events. Each document gets a token
// of its own, so a delivery meant for an earlier document in the window reaches nothing.
constexpr const char* kBridgeScript = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.varnel;
  if (!handler) return;
  const invoke = (cmd, args) =>
    handler
      .postMessage({
        cmd: String(cmd),
        args: JSON.stringify(args === undefined ? {} : args),
        token: '@@VARNEL_CALL_TOKEN@@',
      })
      .then(
        (text) => JSON.parse(text),
        (error) => {
          throw error && typeof error === 'object' && 'message' in error ? error.message : error;
        },
      );

  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const page = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const callbacks = new Map();
  let nextHandler = 1;
  Object.defineProperty(window, '__varnelEventDispatch', {
    value: (token, id, event) => {
      if (token !== page) return false;
      const callback = callbacks.get(id);
      if (!callback) return false;
      try {
        callback(event);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
      return true;
    },
  });
  const listen = (event, callback) => {
    const id = nextHandler++;
    callbacks.set(id, callback);
    return invoke('plugin:event|listen', { event: String(event), page, handler: id }).then(
      (listener) => () => {
        callbacks.delete(id);
        return invoke('plugin:event|unlisten', { event: String(event), id: listener });
      },
      (error) => {
        callbacks.delete(id);
        throw error;
      },
    );
  };
  const events = Object.freeze({
    listen,
    emit: (event, payload) => invoke('plugin:event|emit', { event: String(event), payload }),
    emitTo: (target, event, payload) =>
      invoke('plugin:event|emit_to', { target: String(target), event: String(event), payload }),
  });

  const bridge = {};
  Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(bridge, 'event', { value: events, enumerable: true });
  Object.defineProperty(window, 'varnel', { value: bridge, enumerable: true });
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
