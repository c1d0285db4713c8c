// The event feed: pairing with snapshots, buffering, recovery boundaries, retries and reconnects,
// and the activity-log line of each event.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createShell, formatEvent } from "../../app.js";
import { deferred, fakeListen, ipcError, scriptedDaemon, settle } from "./support.mjs";

const ev = (epoch, sequence, type = "Heartbeat", data) =>
  data === undefined ? { epoch, sequence, event: { type } } : { epoch, sequence, event: { type, data } };

// Waits recorded instead of slept: each resolves at once.
const realSetTimeout = globalThis.setTimeout;
/** @type {number[]} */
let waits = [];
function recordWaits() {
  waits = [];
  globalThis.setTimeout = /** @type {any} */ ((/** @type {() => void} */ fn, /** @type {number} */ ms) => {
    waits.push(ms);
    setImmediate(fn);
    return 0;
  });
}
afterEach(() => {
  globalThis.setTimeout = realSetTimeout;
});

/** A feed over a scripted daemon; `lines`, `events`, `resyncs` and `snapshots` collect its output. */
function startFeed(responders, options = {}) {
  const daemon = scriptedDaemon(responders);
  const feed = fakeListen();
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  /** @type {{lines: string[], events: number[], resyncs: number, snapshots: any[]}} */
  const out = { lines: [], events: [], resyncs: 0, snapshots: [] };
  const control = shell.startEventLog({
    listen: feed.listen,
    onLine: (line) => out.lines.push(line),
    onEvent: (envelope) => out.events.push(envelope.sequence),
    onResync: () => {
      out.resyncs += 1;
    },
    onSnapshot: (snapshot) => out.snapshots.push(snapshot),
    ...options,
  });
  return { daemon, feed, shell, control, out };
}

const current = ({ since, epoch }) => ({ subscribed: true, epoch, cursor: since, gap_from: null, gap_to: null, snapshot: null });

async function until(check) {
  for (let i = 0; i < 200 && !check(); i += 1) await settle();
  assert.ok(check(), "condition reached");
}

test("events that arrive while connecting are applied once, in order, after the subscription", async () => {
  const snapshot = deferred();
  const { feed, out, daemon } = startFeed({ snapshot: () => snapshot.promise, subscribe_since: current });
  await until(() => daemon.of("snapshot").length === 1);
  assert.equal(feed.count("core-event"), 1);
  assert.equal(feed.count("core-snapshot"), 1);
  for (const sequence of [6, 4, 5]) feed.emit("core-event", ev("E1", sequence));
  assert.deepEqual(out.events, []);
  snapshot.resolve({ epoch: "E1", cursor: 4, games: [{}], instances: [] });
  await until(() => out.resyncs === 1);
  assert.deepEqual(out.events, [5, 6]);
  assert.deepEqual(out.lines, [
    "snapshot: epoch=E1 cursor=4 games=1 instances=0",
    "subscribed: epoch=E1 cursor=4",
    "#5 Heartbeat",
    "#6 Heartbeat",
  ]);
  assert.deepEqual(daemon.of("subscribe_since")[0].args, { since: 4, epoch: "E1" });
  assert.equal(out.snapshots.length, 1);

  // Live: another epoch, a repeat and junk are dropped without a line.
  feed.emit("core-event", ev("E0", 9));
  feed.emit("core-event", ev("E1", 6));
  feed.emit("core-event", "junk");
  feed.emit("core-event", { epoch: "E1", sequence: "7", event: {} });
  feed.emit("core-event", ev("E1", 7, "InstanceStopped", { instance_id: "i", exit_code: null }));
  assert.deepEqual(out.events, [5, 6, 7]);
  assert.equal(out.lines.at(-1), '#7 InstanceStopped instance_id="i" exit_code=null');
});

test("recovery boundaries and catch-up snapshots re-pair the cursor", async () => {
  const { feed, out } = startFeed({
    snapshot: () => ({ epoch: "E1", cursor: 3 }),
    subscribe_since: ({ since, epoch }) => ({ ...current({ since, epoch }), cursor: 20, snapshot: { epoch: "E1", cursor: 20 } }),
  });
  await until(() => out.resyncs === 1);
  assert.equal(out.lines.at(-1), "catch-up snapshot at cursor=20");
  feed.emit("core-event", ev("E1", 20));
  feed.emit("core-event", ev("E1", 21));
  assert.deepEqual(out.events, [21]);

  feed.emit("core-snapshot", { epoch: "E2", cursor: 10 });
  assert.equal(out.lines.at(-1), "recovery boundary: epoch=E2 cursor=10");
  assert.equal(out.resyncs, 2);
  feed.emit("core-event", ev("E1", 30));
  feed.emit("core-event", ev("E2", 10));
  feed.emit("core-event", ev("E2", 11));
  assert.deepEqual(out.events, [21, 11]);

  feed.emit("core-snapshot", { epoch: "E3" });
  assert.equal(out.lines.at(-1), "recovery boundary: epoch=E3 cursor=-1");
  feed.emit("core-event", ev("E3", 0));
  feed.emit("core-snapshot", null);
  assert.deepEqual(out.events, [21, 11, 0]);
  assert.equal(out.resyncs, 3);
});

test("failed handshakes are retried after 1, 2, 5, 5 seconds, and from 1 again after a success", async () => {
  recordWaits();
  let failing = 4;
  const { out, control, daemon } = startFeed({
    snapshot: () => {
      if (failing > 0) {
        failing -= 1;
        throw ipcError;
      }
      return { epoch: "E1", cursor: 0 };
    },
    subscribe_since: current,
  });
  await until(() => out.resyncs === 1);
  assert.deepEqual(waits, [1000, 2000, 5000, 5000]);
  assert.equal(out.lines[0], "event feed error (IpcError: connection reset); reconnecting…");
  assert.equal(out.lines.filter((l) => l.startsWith("event feed error")).length, 4);
  failing = 1;
  control.reconnect();
  await until(() => out.resyncs === 2);
  assert.deepEqual(waits, [1000, 2000, 5000, 5000, 1000]);
  assert.equal(daemon.of("snapshot").length, 7);
});

test("reconnect abandons the handshake under way without a line; stop ends everything", async () => {
  const first = deferred();
  let calls = 0;
  const { feed, out, control, daemon } = startFeed({
    snapshot: () => (++calls === 1 ? first.promise : { epoch: "E1", cursor: 2 }),
    subscribe_since: current,
  });
  await until(() => daemon.of("snapshot").length === 1);
  control.reconnect();
  first.resolve({ epoch: "E0", cursor: 1 });
  await until(() => out.resyncs === 1);
  assert.deepEqual(out.lines, [
    "reconnect requested; re-taking snapshot…",
    "snapshot: epoch=E1 cursor=2 games=0 instances=0",
    "subscribed: epoch=E1 cursor=2",
  ]);
  assert.equal(feed.count("core-event"), 1, "one live listener, never two side by side");

  recordWaits();
  daemon.responders.snapshot = () => Promise.reject(ipcError);
  control.reconnect();
  await until(() => waits.length > 0);
  control.stop();
  const before = out.lines.length;
  await settle();
  await settle();
  control.reconnect();
  await settle();
  assert.equal(out.lines.length, before);
  assert.equal(feed.count("core-event"), 0);
  assert.equal(feed.count("core-snapshot"), 0);
});

test("without listen the feed only takes snapshots; a null catch-up snapshot is none", async () => {
  const daemon = scriptedDaemon({
    snapshot: () => ({ epoch: "E1", cursor: 5, games: [], instances: [{}, {}] }),
    subscribe_since: current,
  });
  const lines = [];
  const control = createShell({ invoke: daemon.invoke }).startEventLog({ onLine: (l) => lines.push(l) });
  await until(() => lines.length === 2);
  assert.deepEqual(lines, ["snapshot: epoch=E1 cursor=5 games=0 instances=2", "subscribed: epoch=E1 cursor=5"]);
  control.stop();
});

test("activity-log lines", () => {
  const cases = [
    [ev("E", 10, "SubscriptionGap", { from_sequence: 5, to_sequence: 9 }), "#10 SubscriptionGap from_sequence=5 to_sequence=9"],
    [ev("E", 9), "#9 Heartbeat"],
    [{}, "Unknown"],
    [
      ev("E", 3, "DownloadProgress", { operation_id: "install-s-1", game: "ostrel", channel: "stable", bytes_downloaded: 5, total_bytes: 9, percent: 12.5, overall_bytes_downloaded: 5, overall_total_bytes: 9 }),
      '#3 DownloadProgress game="ostrel" channel="stable" operation_id="install-s-1" percent=12.5 overall_bytes_downloaded=5 overall_total_bytes=9',
    ],
    [ev("E", 4, "SettingsChanged", { updated_keys: ["tray_on_close"] }), '#4 SettingsChanged updated_keys=["tray_on_close"]'],
    [ev("E", 5, "InstanceCrashed", { instance_id: "i", exit_code: 3, log_tail: "<b>x</b>" }), '#5 InstanceCrashed instance_id="i" exit_code=3'],
    ["text", "text"],
    [null, "null"],
  ];
  for (const [envelope, line] of cases) assert.equal(formatEvent(envelope), line);
});
