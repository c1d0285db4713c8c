// The records the fake bridge hands the page, written by the project's own C++ writers: a
// `page_records` process (built with the tests) reads each value with its record's reader and
// writes it again, exactly as the window's bridge passes the daemon's records on. The builders
// below only fill the fields a record requires; the writer adds its defaults.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export class RecordWriter {
  /** @param {string} exe */
  constructor(exe) {
    this.child = spawn(exe, [], { stdio: ["pipe", "pipe", "inherit"] });
    /** @type {((line: any) => void)[]} */
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      const next = this.waiting.shift();
      if (next) next(JSON.parse(line));
    });
  }

  /** One request line; resolves with the writer's reply. */
  ask(request) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(`${JSON.stringify(request)}\n`);
    });
  }

  async #written(request) {
    const reply = await this.ask(request);
    if (!reply.ok) throw new Error(`record refused (${JSON.stringify(request)}): ${reply.error}`);
    return reply.json;
  }

  /** `value` read as the answer record of `command` and written again. */
  answer(command, value) {
    return this.#written({ op: "answer", command, value });
  }

  /** A `CoreError` in its JSON form. */
  error(value) {
    return this.#written({ op: "error", value });
  }

  /** A sequenced event {epoch, sequence, event: {type, data}}. */
  event(value) {
    return this.#written({ op: "event", value });
  }

  /** The page's content security policy as the window serves it. */
  policy() {
    return this.#written({ op: "policy" });
  }

  /**
   * Whether the bridge reads the page's arguments of `command`: null when it does, else the
   * value the page's call rejects with.
   */
  async refusal(command, args, bytes = false) {
    const reply = await this.ask({ op: "request", command, args, bytes });
    return reply.ok ? null : reply.reject;
  }

  close() {
    this.child.stdin.end();
  }
}

// Builders of the values tests start from.
export const game = (id, name = id, channels = ["stable"]) => ({ id, name, channels });

export const update = (gameId, channel, fields = {}) => ({
  game: gameId,
  channel,
  current_version: null,
  candidate_version: "1",
  has_update: false,
  rollout_verdict: "eligible",
  ...fields,
});

export const settings = (fields = {}) => ({
  poll_minutes: 30,
  download_bandwidth_limit_kbps: 0,
  tray_on_close: true,
  ...fields,
});

export const snapshot = (fields = {}) => ({
  games: [],
  instances: [],
  updates: [],
  settings: settings(),
  news: [],
  epoch: "epoch-1",
  cursor: 0,
  recovery_barrier: [],
  ...fields,
});

export const instance = (id, gameId, fields = {}) => ({
  instance_id: id,
  game: gameId,
  channel: "stable",
  profile: "default",
  pid: 4242,
  status: "running",
  version_digest: "sha256:feed",
  ...fields,
});

export const launchAnswer = (gameId, channel, instanceId = "inst-1") => ({
  instance_id: instanceId,
  game: gameId,
  channel,
  profile: "default",
  pid: 4242,
  version: "sha256:feed",
  started_at: 1700000000,
});

export const coreError = (error, details) => ({ error, details });

export const envelope = (epoch, sequence, type, data) =>
  data === undefined ? { epoch, sequence, event: { type } } : { epoch, sequence, event: { type, data } };
