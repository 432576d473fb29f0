#include "webshell/app.hpp"

namespace webshell {

// The page side of the bridge. Calls travel as JSON text through the script message handler
// "__lm_bridge", whose reply is {"ok":true,"value":...} or {"ok":false,"error":"..."}; a
// rejection always carries the error text as a plain string.
const std::string& bridge_script() {
  static const std::string script = R"JS((() => {
  if (window.__LM_BRIDGE) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.__lm_bridge : undefined;
  const text = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));
  const listeners = new Map();
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    if (!channel) { reject('the page bridge is not available'); return; }
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) { reject(text(e)); return; }
    channel.postMessage(message).then((reply) => {
      let r;
      try { r = JSON.parse(reply); } catch (e) { reject('the shell sent a malformed reply'); return; }
      if (r && r.ok === true) resolve(r.value); else reject(String(r ? r.error : reply));
    }, (e) => reject(text(e)));
  });
  const listen = async (event, handler) => {
    const id = await invoke('shell:event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  };
  const unlisten = async (event, id) => {
    const m = listeners.get(event);
    if (m) { m.delete(id); if (!m.size) listeners.delete(event); }
    await invoke('shell:event|unlisten', { event, id });
  };
  const __dispatch = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const h of [...m.values()]) {
      try { h(payload); } catch (e) { console.error(e); }
    }
  };
  const startDragging = () => invoke('shell:window|start_dragging', {});
  Object.defineProperty(window, '__LM_BRIDGE', {
    value: Object.freeze({ invoke, listen, unlisten, startDragging, __dispatch }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
  return script;
}

}  // namespace webshell
