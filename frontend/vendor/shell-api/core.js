// The page's side of the launcher window: invoking commands, the asset addresses of local files,
// and dragging the window by its drag regions.
//
// Transport (the page reaches the window through nothing else):
// - A call is one WebKit script message on the handler "ostrel_ipc":
//     { cmd: <command name>, args: <argument object>, bytes: <true when args are raw bytes> }
//   posted with `webkit.messageHandlers.ostrel_ipc.postMessage`, whose promise resolves with the
//   reply envelope. Every reply resolves (a rejected message would reach the page as an `Error`
//   and lose the value):
//     { ok: true, value: <the command's result> }
//     { ok: false, error: <the raw rejection> }
//   `invoke` resolves with `value` or rejects with `error` exactly as sent: a JSON string such as
//   "Command foo not found" or "invalid args `req` for command `launch`: …", or a core error
//   object { error: <kind>, details: … }.
// - Window commands are calls named "plugin:window|<command>" with { label: "main" }; the window
//   allows close, minimize, toggle_maximize, is_maximized, start_dragging and
//   internal_toggle_maximize, and only for "main".
// - Events: `listen` registers with the call "plugin:event|listen" { event, handler } and the
//   window then calls the page's event sink with every event of that name. A handler receives
//     { event: <name>, id: <handler id>, payload: <the event's value> }
//   so a consumer reads `payload` ("core-event": a sequenced event; "core-snapshot": a snapshot;
//   "window-resized": { width, height } in physical pixels). Events reach the page in the order
//   the window received them, interleaved with replies in arrival order.
// - An element with data-drag-region="deep" drags the window when it, or a descendant that is not
//   a control, is pressed with the main button; a double press toggles maximisation.

import { post } from "./external/channel.js";

/**
 * @param {string} cmd
 * @param {object} [args]
 * @returns {Promise<any>}
 */
export async function invoke(cmd, args = {}) {
  const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  const sent = bytes
    ? Array.from(new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer))
    : args;
  return post(cmd, sent, bytes);
}

// The address under which the window serves a local file through its asset protocol.
/**
 * @param {string} filePath
 * @param {string} [protocol]
 */
export function convertFileSrc(filePath, protocol = "asset") {
  return `${protocol}://localhost/${encodeURIComponent(filePath)}`;
}

const CONTROLS = "button, a, input, select, textarea, label, summary, [contenteditable], [role='button']";

/** @param {MouseEvent} event */
function onPress(event) {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const region = target.closest("[data-drag-region='deep']");
  if (!region) return;
  const control = target.closest(CONTROLS);
  if (control && region.contains(control)) return;
  event.preventDefault();
  const cmd = event.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
  post(`plugin:window|${cmd}`, { label: "main" }, false).catch(() => {});
}

if (typeof document !== "undefined") {
  document.addEventListener("mousedown", onPress);
}
