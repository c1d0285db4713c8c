// A stand-in for the window's command bridge, at the transport the vendor modules speak
// (core.js): the page's `webkit.messageHandlers.ostrel_ipc.postMessage` reaches `#post` here, and
// events reach the page through the event sink that event.js installs. So the vendor modules run
// as in the window.
//
// Like the window: the 19 product commands are read as the bridge reads them (misshapen arguments
// and unknown names are refused with the bridge's own texts, by the record writer), answers and
// `CoreError` rejections are written by the project's writers, plain-text rejections pass as they
// are, the window commands answer for "main" only, and events reach the page only once it listens.
//
// Tests steer it per command with `on(command, handler)`: the handler receives the page's argument
// object and resolves with `ok(record)`, `fail(coreErrorOrText)` or `hold()`'s gate. Commands
// without a handler answer as today's daemon does without its engines: "list_games" and
// "snapshot" with nothing in them, "subscribe_since" as current, settings with the defaults, and
// every other command with NotImplemented.

import { settings, snapshot } from "./records.mjs";

const WINDOW_COMMANDS = new Set([
  "plugin:window|close",
  "plugin:window|minimize",
  "plugin:window|toggle_maximize",
  "plugin:window|is_maximized",
  "plugin:window|start_dragging",
  "plugin:window|internal_toggle_maximize",
]);
const EVENTS = new Set(["core-event", "core-snapshot", "window-resized"]);
const EVENT_SINK = "ostrel.shell.event-sink";

/** An answer that resolves the page's call with `record` (written by the command's writer). */
export const ok = (record) => ({ resolve: record });
/** An answer that rejects the page's call: a `CoreError` object, or a plain text as is. */
export const fail = (error) => ({ reject: error });

/** A gate: a handler returns `gate.answer`, which settles when the test calls `open`. */
export function hold() {
  /** @type {(value: any) => void} */
  let open = () => {};
  const answer = new Promise((resolve) => {
    open = resolve;
  });
  return { answer, open };
}

/** @param {number} ms */
export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class FakeBridge {
  /**
   * @param {import("./records.mjs").RecordWriter} records
   * @param {import("playwright-core").Page} page
   */
  constructor(records, page) {
    this.records = records;
    this.page = page;
    /** @type {Map<string, (args: any, call: any) => any>} */
    this.handlers = new Map();
    /** Every call the page made: {cmd, args, refused, settled}. */
    this.calls = [];
    /** @type {Set<string>} */
    this.listened = new Set();
    this.snapshotValue = { epoch: "epoch-1", cursor: 0 };
  }

  /** Installs the transport before any script of the page runs. */
  async install() {
    await this.page.exposeFunction("__fakeBridgePost", (message) => this.#post(message));
    await this.page.addInitScript(() => {
      const post = /** @type {any} */ (globalThis).__fakeBridgePost;
      Object.defineProperty(globalThis, "webkit", {
        value: { messageHandlers: { ostrel_ipc: { postMessage: (message) => post(message) } } },
        configurable: false,
        writable: false,
      });
    });
  }

  /** Sets how `command` answers from now on. */
  on(command, handler) {
    this.handlers.set(command, handler);
    return this;
  }

  /** The calls of `command`, in order. */
  callsOf(command) {
    return this.calls.filter((call) => call.cmd === command);
  }

  /** Waits until the page made `count` calls of `command` (or fails after `ms`). */
  async waitForCalls(command, count = 1, ms = 15000) {
    const end = Date.now() + ms;
    while (this.callsOf(command).length < count) {
      if (Date.now() > end) {
        throw new Error(`expected ${count} call(s) of ${command}, saw ${this.callsOf(command).length}`);
      }
      await delay(10);
    }
    return this.callsOf(command);
  }

  /** Emits a sequenced event as "core-event", written by the writer. */
  async emitEvent(envelope) {
    await this.emitRaw("core-event", await this.records.event(envelope));
  }

  /** Emits a snapshot as "core-snapshot", written by the writer. */
  async emitSnapshot(snapshot) {
    await this.emitRaw("core-snapshot", await this.records.answer("snapshot", snapshot));
  }

  /** Emits any payload as it is, to a page that listens to `event` (malformed ones included). */
  async emitRaw(event, payload) {
    if (!this.listened.has(event)) return false;
    await this.page.evaluate(
      ([name, value, sink]) => {
        const deliver = /** @type {any} */ (globalThis)[Symbol.for(sink)];
        if (typeof deliver === "function") deliver(name, value);
      },
      [event, payload, EVENT_SINK],
    );
    return true;
  }

  async #post(message) {
    const cmd = typeof message?.cmd === "string" ? message.cmd : "";
    const args = message?.args ?? {};
    const call = { cmd, args, refused: false, settled: false };
    this.calls.push(call);
    try {
      if (cmd.startsWith("plugin:")) return this.#framework(cmd, args);
      const refusal = await this.records.refusal(cmd, args, message?.bytes === true);
      if (refusal !== null) {
        call.refused = true;
        return { ok: false, error: refusal };
      }
      const handler = this.handlers.get(cmd) ?? ((a) => this.#standard(cmd, a));
      const outcome = await handler(args, call);
      if (outcome && "reject" in outcome) {
        const error = outcome.reject;
        return { ok: false, error: typeof error === "string" ? error : await this.records.error(error) };
      }
      return { ok: true, value: await this.records.answer(cmd, outcome?.resolve) };
    } finally {
      call.settled = true;
    }
  }

  #framework(cmd, args) {
    const label = typeof args?.label === "string" ? args.label : "";
    if (cmd === "plugin:event|listen") {
      const event = typeof args?.event === "string" ? args.event : "";
      if (!EVENTS.has(event)) return { ok: false, error: `${cmd} not allowed for ${event}` };
      this.listened.add(event);
      return { ok: true, value: args?.handler ?? null };
    }
    if (!WINDOW_COMMANDS.has(cmd)) return { ok: false, error: `${cmd} not allowed` };
    if (label !== "main") return { ok: false, error: `${cmd} not allowed on window ${label}` };
    return { ok: true, value: cmd === "plugin:window|is_maximized" ? false : null };
  }

  #standard(cmd, args) {
    switch (cmd) {
      case "list_games":
        return ok({ games: [] });
      case "snapshot":
        return ok(snapshot(this.snapshotValue));
      case "subscribe_since":
        return ok({
          epoch: args?.epoch ?? this.snapshotValue.epoch,
          cursor: args?.since ?? this.snapshotValue.cursor,
          snapshot: null,
        });
      case "get_settings":
        return ok(settings());
      default:
        return fail({
          error: "NotImplemented",
          details: { command: cmd, work_order: "engine", message: `${cmd} has no engine yet` },
        });
    }
  }
}
