// The logic layer in the browser, over the vendor modules and the fake bridge: update-and-play
// with its events, cancel and retries, and the event feed across epochs and reconnects.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness, eventually } from "./support/harness.mjs";
import { ok, fail, hold } from "./support/fake-bridge.mjs";
import { envelope, launchAnswer, snapshot, update } from "./support/records.mjs";

/** @type {Awaited<ReturnType<typeof startHarness>>} */
let harness;
before(async () => {
  harness = await startHarness();
});
afterEach(async () => {
  await harness?.closePages();
});
after(async () => {
  await harness?.close();
});

const GAME = "ostrel";
const CHANNEL = "stable";
const DIGEST = "a".repeat(64);

// The logic layer inside the page: a shell over the vendor `invoke`, its feed over `listen`;
// what they report is kept in `globalThis.t`.
async function openLogic(setup) {
  const opened = await harness.open({ modules: true, setup });
  await opened.page.evaluate(async () => {
    const app = await import("/app.js");
    const core = await import("/vendor/shell-api/core.js");
    const events = await import("/vendor/shell-api/event.js");
    /** @type {any} */
    const t = { app, lines: [], stages: [], progress: [], resyncs: 0, result: null };
    t.shell = app.createShell({ invoke: core.invoke, sessionId: "page1" });
    t.feed = t.shell.startEventLog({
      listen: events.listen,
      onLine: (/** @type {string} */ line) => t.lines.push(line),
      onResync: () => (t.resyncs += 1),
    });
    /** @type {any} */ (globalThis).t = t;
  });
  return opened;
}

async function snapshotOf(page) {
  return page.evaluate(() => {
    const t = /** @type {any} */ (globalThis).t;
    return { lines: t.lines, stages: t.stages, progress: t.progress, resyncs: t.resyncs, result: t.result };
  });
}

/** Starts a play in the page; its outcome lands in `t.result`. */
function startPlay(page) {
  return page.evaluate(
    ([game, channel]) => {
      const t = /** @type {any} */ (globalThis).t;
      t.result = null;
      t.shell
        .play({
          game,
          channel,
          onStage: (/** @type {string} */ s) => t.stages.push(s),
          onProgress: (/** @type {string} */ _type, /** @type {any} */ data) => t.progress.push(data.overall_bytes_downloaded),
        })
        .then(
          (/** @type {any} */ value) => (t.result = { value }),
          (/** @type {any} */ error) => (t.result = { error, words: t.app.describeCoreError(error).message }),
        );
    },
    [GAME, CHANNEL],
  );
}

const waitLive = (page) =>
  eventually(async () => (await snapshotOf(page)).lines.some((l) => l.startsWith("subscribed:")), 5000, "a live feed");
const waitResult = (page) => eventually(async () => (await snapshotOf(page)).result, 5000, "the play's outcome");

const progress = (operation_id, done, total = 300) =>
  envelope("epoch-1", 0, "DownloadProgress", {
    operation_id,
    game: GAME,
    channel: CHANNEL,
    bytes_downloaded: done,
    total_bytes: total,
    percent: (done / total) * 100,
    overall_bytes_downloaded: done,
    overall_total_bytes: total,
  });
const installed = (operation_id, generation) =>
  envelope("epoch-1", 0, "UpdateInstalled", { operation_id, game: GAME, channel: CHANNEL, version: "12", generation });

test("play: progress and confirmation before the install's answer, then a pinned launch", async () => {
  let sequence = 0;
  const at = (e) => ({ ...e, sequence: ++sequence });
  const { page, bridge } = await openLogic((b) => {
    b.on("check_updates", () => ok({ updates: [update(GAME, CHANNEL, { has_update: true, candidate_version: "12" })] }));
    b.on("install_update", async ({ req }) => {
      await b.emitEvent(at(progress(req.operation_id, 100)));
      await b.emitEvent(at(progress(req.operation_id, 300)));
      await b.emitEvent(at(installed(req.operation_id, 7)));
      return ok({ installed: DIGEST, generation: 6 });
    });
    b.on("launch", () => ok(launchAnswer(GAME, CHANNEL)));
  });
  await waitLive(page);
  await startPlay(page);
  const outcome = await waitResult(page);
  assert.equal(outcome.value.instance_id, "inst-1");
  const seen = await snapshotOf(page);
  assert.deepEqual(seen.stages, ["checking", "downloading", "starting"]);
  assert.deepEqual(seen.progress, [100, 300]);
  assert.deepEqual(bridge.callsOf("install_update")[0].args.req, {
    game: GAME,
    channel: CHANNEL,
    version: "12",
    operation_id: "install-page1-1",
  });
  const launch = bridge.callsOf("launch")[0].args.req;
  assert.equal(launch.operation_id, "launch-page1-2");
  assert.equal(launch.expected_version, DIGEST);
  assert.equal(launch.expected_generation, 7);
  assert.ok(seen.lines.includes('#3 UpdateInstalled game="ostrel" channel="stable" operation_id="install-page1-1" version="12"'));
  harness.assertClean(page);
});

test("play: the confirmation after the answer; cancel; lost answers and refusals", async () => {
  const gate = hold();
  const { page, bridge } = await openLogic((b) => {
    b.on("check_updates", () => ok({ updates: [update(GAME, CHANNEL, { has_update: true, candidate_version: "12" })] }));
    b.on("install_update", () => gate.answer);
    b.on("cancel_operation", ({ req }) => ok({ cancelled: true, operation_id: req.operation_id, message: "cancelling" }));
    b.on("launch", () => ok(launchAnswer(GAME, CHANNEL)));
  });
  await waitLive(page);

  // Cancel while the install runs: the install's id is cancelled, the flow ends "Cancelled.".
  await startPlay(page);
  await bridge.waitForCalls("install_update");
  const cancelled = await page.evaluate(
    ([g, c]) => /** @type {any} */ (globalThis).t.shell.cancelActiveInstall(g, c),
    [GAME, CHANNEL],
  );
  assert.equal(cancelled.operation_id, "install-page1-1");
  gate.open(fail({ error: "Cancelled", details: { operation_id: "install-page1-1" } }));
  assert.equal((await waitResult(page)).words, "Cancelled.");

  // A lost answer: the next press resumes the same install, without a check.
  bridge.on("install_update", () => fail({ error: "IpcError", details: { message: "Owner response timed out" } }));
  await startPlay(page);
  await waitResult(page);
  await startPlay(page);
  assert.match((await waitResult(page)).words, /lost contact/);
  const installs = bridge.callsOf("install_update").map((c) => c.args.req.operation_id);
  assert.deepEqual(installs, ["install-page1-1", "install-page1-3", "install-page1-3"]);
  assert.equal(bridge.callsOf("check_updates").length, 2);

  // A refusal of the resumed install is definitive: the next press checks again under new ids.
  bridge.on("install_update", () => fail({ error: "Conflict", details: { message: "already used" } }));
  await startPlay(page);
  await waitResult(page);
  let sequence = 0;
  bridge.on("install_update", ({ req }) => {
    setTimeout(async () => {
      await bridge.emitEvent({ ...progress(req.operation_id, 150), sequence: ++sequence });
      await bridge.emitEvent({ ...installed(req.operation_id, 9), sequence: ++sequence });
    }, 100);
    return ok({ installed: DIGEST });
  });
  await startPlay(page);
  const result = await waitResult(page);
  assert.ok(result.value, JSON.stringify(result));
  assert.equal(bridge.callsOf("check_updates").length, 3);
  assert.deepEqual(
    bridge.callsOf("install_update").map((c) => c.args.req.operation_id),
    ["install-page1-1", "install-page1-3", "install-page1-3", "install-page1-3", "install-page1-5"],
  );
  assert.equal(bridge.callsOf("launch").at(-1)?.args.req.operation_id, "launch-page1-6");
  assert.equal(bridge.callsOf("launch").at(-1)?.args.req.expected_generation, 9);
  assert.deepEqual((await snapshotOf(page)).progress, [150]);
  harness.assertClean(page);
});

test("an install whose confirmation was lost launches at the next recovery boundary", async () => {
  const { page, bridge } = await openLogic((b) => {
    b.on("check_updates", () => ok({ updates: [update(GAME, CHANNEL, { has_update: true, candidate_version: "12" })] }));
    b.on("install_update", () => ok({ installed: DIGEST, generation: 5 }));
    b.on("launch", () => ok(launchAnswer(GAME, CHANNEL)));
  });
  await waitLive(page);
  await startPlay(page);
  await bridge.waitForCalls("install_update");
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(bridge.callsOf("launch").length, 0);
  await bridge.emitSnapshot(snapshot({ epoch: "epoch-2", cursor: 3 }));
  await waitResult(page);
  const launch = bridge.callsOf("launch")[0].args.req;
  assert.equal(launch.expected_version, DIGEST);
  assert.equal(launch.expected_generation, 5);
  harness.assertClean(page);
});

test("the feed: buffering while connecting, epochs, recovery boundaries and reconnects", async () => {
  const snapshotGate = hold();
  const { page, bridge } = await openLogic((b) => b.on("snapshot", () => snapshotGate.answer));
  await bridge.waitForCalls("snapshot");
  await bridge.emitEvent(envelope("E1", 3, "NewsUpdated", { game: GAME, count: 2 }));
  await bridge.emitEvent(envelope("E1", 2, "Heartbeat"));
  await bridge.emitEvent(envelope("E1", 1, "Heartbeat"));
  await bridge.emitRaw("core-event", { epoch: "E1", sequence: "x" });
  snapshotGate.open(ok(snapshot({ epoch: "E1", cursor: 1, games: [{ id: GAME, name: "Ostrel", channels: [CHANNEL] }] })));
  await waitLive(page);
  await eventually(async () => (await snapshotOf(page)).lines.length >= 4);
  assert.deepEqual((await snapshotOf(page)).lines, [
    "snapshot: epoch=E1 cursor=1 games=1 instances=0",
    "subscribed: epoch=E1 cursor=1",
    "#2 Heartbeat",
    '#3 NewsUpdated game="ostrel" count=2',
  ]);
  assert.deepEqual(bridge.callsOf("subscribe_since")[0].args, { since: 1, epoch: "E1" });

  // The daemon was replaced: a recovery boundary, and only the new epoch's events after it.
  await bridge.emitSnapshot(snapshot({ epoch: "E2", cursor: 10 }));
  await bridge.emitEvent(envelope("E1", 4, "Heartbeat"));
  await bridge.emitEvent(envelope("E2", 10, "Heartbeat"));
  await bridge.emitEvent(envelope("E2", 11, "Heartbeat"));
  await bridge.emitRaw("core-snapshot", "junk");
  await eventually(async () => (await snapshotOf(page)).lines.at(-1) === "#11 Heartbeat");
  let seen = await snapshotOf(page);
  assert.deepEqual(seen.lines.slice(4), ["recovery boundary: epoch=E2 cursor=10", "#11 Heartbeat"]);
  assert.equal(seen.resyncs, 2);

  // Reconnect: the catch-up snapshot moves the cursor.
  bridge.on("snapshot", () => ok(snapshot({ epoch: "E2", cursor: 11 })));
  bridge.on("subscribe_since", ({ since, epoch }) =>
    ok({ epoch, cursor: 20, snapshot: snapshot({ epoch: "E2", cursor: 20 }) }),
  );
  await page.evaluate(() => /** @type {any} */ (globalThis).t.feed.reconnect());
  await eventually(async () => (await snapshotOf(page)).resyncs === 3);
  await bridge.emitEvent(envelope("E2", 20, "Heartbeat"));
  await bridge.emitEvent(envelope("E2", 21, "Heartbeat"));
  await eventually(async () => (await snapshotOf(page)).lines.at(-1) === "#21 Heartbeat");
  seen = await snapshotOf(page);
  assert.deepEqual(seen.lines.slice(6), [
    "reconnect requested; re-taking snapshot…",
    "snapshot: epoch=E2 cursor=11 games=0 instances=0",
    "subscribed: epoch=E2 cursor=20",
    "catch-up snapshot at cursor=20",
    "#21 Heartbeat",
  ]);

  // A lost daemon: the feed logs the failure and retries.
  bridge.on("snapshot", () => fail({ error: "IpcError", details: { message: "connection refused" } }));
  await page.evaluate(() => /** @type {any} */ (globalThis).t.feed.reconnect());
  await eventually(async () =>
    (await snapshotOf(page)).lines.includes("event feed error (IpcError: connection refused); reconnecting…"),
  );
  await page.evaluate(() => /** @type {any} */ (globalThis).t.feed.stop());
  harness.assertClean(page);
});
