#pragma once
// The two document-start scripts of the page bridge.
//
// The message handler lives in an isolated script world that only our own
// pages' top frame gets, so no subframe (and no page of another origin) can
// reach it. The page's own world talks to it through a DOM event on its
// document, which other origins cannot dispatch into.

namespace shell::internal {

inline constexpr const char* kBridgeWorld = "quillmere-bridge";
inline constexpr const char* kBridgeHandler = "qm";

inline constexpr const char* kIsolatedBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.qm;
  document.addEventListener("__qm_ipc_out", (e) => {
    if (typeof e.detail === "string") handler.postMessage(e.detail);
  }, true);
})();)JS";

inline constexpr const char* kPageBridgeScript = R"JS((() => {
  if (window.__QM_IPC__) return;
  let next = 1;
  const pending = new Map();
  const handlers = new Map();
  const send = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("__qm_ipc_out", {
      detail: JSON.stringify({ id, cmd, args: args === undefined ? {} : args }),
    }));
  });
  const api = {
    invoke: (cmd, args) => send(String(cmd), args),
    async listen(event, handler) {
      const eventId = await send("plugin:event|listen", { event });
      handlers.set(eventId, { event, handler });
      return () => {
        if (!handlers.delete(eventId)) return;
        send("plugin:event|unlisten", { event, eventId }).catch(() => {});
      };
    },
    _settle(id, ok, payload) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(payload); else p.reject(payload);
    },
    _emit(event, payload) {
      for (const h of [...handlers.values()]) {
        if (h.event !== event) continue;
        try { h.handler({ event, payload }); } catch (err) { console.error(err); }
      }
    },
  };
  Object.defineProperty(window, "__QM_IPC__", { value: Object.freeze(api) });
})();)JS";

}  // namespace shell::internal
