// The page side of the native bridge. The shell injects `window.__QM_IPC__`
// at document start (top frame of our own pages only); everything the pages
// use of the native side goes through the four calls below.

function ipc() {
  const b = window.__QM_IPC__;
  if (!b) throw new Error("native bridge unavailable");
  return b;
}

export function invoke(cmd, args = {}) {
  try {
    return ipc().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

// The program's own single command.
export function dispatch(name, args = {}) {
  return invoke("dispatch", { name, args });
}

// Resolves to a function that releases the subscription.
export async function listen(event, handler) {
  return ipc().listen(event, handler);
}

export function startDragging() {
  return invoke("plugin:window|start_dragging");
}

export function startResizeDragging(direction) {
  return invoke("plugin:window|start_resize_dragging", { value: direction });
}

export function saveDialog(options = {}) {
  return invoke("plugin:dialog|save", { options });
}

export function trackEvent(name, props) {
  return invoke("plugin:aptabase|track_event", { name, props });
}
