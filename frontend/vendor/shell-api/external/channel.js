// The message channel between the page and the window that hosts it. See core.js for the shapes.

const HANDLER = "ostrel_ipc";
const EVENT_SINK = Symbol.for("ostrel.shell.event-sink");

/** @returns {{postMessage: (message: object) => Promise<any>} | undefined} */
function handler() {
  const host = /** @type {any} */ (globalThis);
  const handlers = host.webkit && host.webkit.messageHandlers;
  return handlers ? handlers[HANDLER] : undefined;
}

// Sends one call; resolves with its value or rejects with the raw error value.
/**
 * @param {string} cmd
 * @param {unknown} args
 * @param {boolean} bytes
 * @returns {Promise<any>}
 */
export async function post(cmd, args, bytes) {
  const target = handler();
  if (!target) {
    throw "the page is not inside the launcher window";
  }
  const envelope = await target.postMessage({ cmd, args, bytes });
  if (envelope && envelope.ok === true) return envelope.value;
  throw envelope ? envelope.error : "the window gave no answer";
}

// The one function the window calls with every event the page listens to.
/** @param {(event: string, payload: any) => void} sink */
export function setEventSink(sink) {
  Object.defineProperty(globalThis, EVENT_SINK, {
    value: sink,
    configurable: true,
    enumerable: false,
    writable: false,
  });
}
