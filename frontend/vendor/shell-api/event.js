// Listening to the window's events; the shapes are described in core.js.

import { post, setEventSink } from "./external/channel.js";

/**
 * @typedef {{event: string, id: number, payload: any}} ShellEvent
 * @typedef {(event: ShellEvent) => void} ShellEventHandler
 */

/** @type {Map<number, {event: string, handler: ShellEventHandler}>} */
const handlers = new Map(); // id -> { event, handler }
let nextId = 1;

setEventSink((/** @type {string} */ event, /** @type {any} */ payload) => {
  for (const [id, entry] of [...handlers]) {
    if (entry.event !== event) continue;
    try {
      entry.handler({ event, id, payload });
    } catch (error) {
      console.error(error);
    }
  }
});

// Registers `handler` for the event `event`; resolves with a function that removes it.
/**
 * @param {string} event
 * @param {ShellEventHandler} handler
 * @returns {Promise<() => void>}
 */
export async function listen(event, handler) {
  const id = nextId++;
  await post("plugin:event|listen", { event, handler: id }, false);
  handlers.set(id, { event, handler });
  return () => {
    handlers.delete(id);
  };
}
