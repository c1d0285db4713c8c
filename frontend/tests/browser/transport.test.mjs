// The fake bridge at the vendor modules' transport: what the page's modules receive through
// core.js and event.js is what the window's bridge would hand them.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness, eventually } from "./support/harness.mjs";
import { ok, fail, hold } from "./support/fake-bridge.mjs";
import { game, envelope, snapshot } from "./support/records.mjs";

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

// Invokes a command through the vendor module; resolves with {ok, value} or {ok: false, error}.
function invokeIn(page, cmd, args) {
  return page.evaluate(
    async ([name, value]) => {
      const core = await import("/vendor/shell-api/core.js");
      try {
        return { ok: true, value: await core.invoke(name, value) };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [cmd, args],
  );
}

test("answers are the writers' records; refusals carry the bridge's texts", async () => {
  const { page, bridge } = await harness.open({
    modules: true,
    setup: (b) => b.on("list_games", () => ok({ games: [game("ostrel", "<b>Ostrel</b>")] })),
  });
  const listed = await invokeIn(page, "list_games");
  assert.deepEqual(listed, { ok: true, value: { games: [{ id: "ostrel", name: "<b>Ostrel</b>", channels: ["stable"] }] } });

  const unknown = await invokeIn(page, "list_game");
  assert.deepEqual(unknown, { ok: false, error: "Command list_game not found" });

  const noReq = await invokeIn(page, "launch", {});
  assert.equal(noReq.ok, false);
  assert.equal(noReq.error, "invalid args `req` for command `launch`: command launch missing required key req");

  const misshapen = await invokeIn(page, "stop_instance", { req: { instance_id: 7 } });
  assert.equal(misshapen.ok, false);
  assert.match(misshapen.error, /^invalid args `req` for command `stop_instance`: /);

  const half = await invokeIn(page, "subscribe_since", { since: 3, epoch: null });
  assert.deepEqual(half, {
    ok: false,
    error: {
      error: "InvalidArgument",
      details: { command: "subscribe_since", message: "since and epoch must be provided together (paired resume point)" },
    },
  });

  const engineless = await invokeIn(page, "verify_files", { req: { game: "ostrel", channel: "stable" } });
  assert.equal(engineless.ok, false);
  assert.equal(engineless.error.error, "NotImplemented");
  assert.equal(engineless.error.details.command, "verify_files");

  bridge.on("get_news", () => fail("the window gave up"));
  const plain = await invokeIn(page, "get_news", { req: { game: null, limit: 3 } });
  assert.deepEqual(plain, { ok: false, error: "the window gave up" });

  const refusedWindow = await invokeIn(page, "plugin:window|close", { label: "other" });
  assert.deepEqual(refusedWindow, { ok: false, error: "plugin:window|close not allowed on window other" });
  assert.equal(bridge.callsOf("list_game")[0].refused, true);
  harness.assertClean(page);
});

test("subscribe_since answers the owner's acknowledgement; held answers wait", async () => {
  const gate = hold();
  const { page, bridge } = await harness.open({
    modules: true,
    setup: (b) => b.on("snapshot", () => gate.answer),
  });
  const ack = await invokeIn(page, "subscribe_since", { since: 4, epoch: "epoch-1" });
  assert.deepEqual(ack.value, { subscribed: true, epoch: "epoch-1", cursor: 4, gap_from: null, gap_to: null, snapshot: null });

  const pending = invokeIn(page, "snapshot");
  await bridge.waitForCalls("snapshot");
  assert.equal(bridge.callsOf("snapshot")[0].settled, false);
  gate.open(ok(snapshot({ epoch: "E2", cursor: 9 })));
  const snap = await pending;
  assert.equal(snap.value.epoch, "E2");
  assert.equal(snap.value.cursor, 9);
  assert.equal(snap.value.settings.rollout_enrollment, "stable", "the writer fills the settings' defaults");
  harness.assertClean(page);
});

test("events reach listeners in order, only once the page listens", async () => {
  const { page, bridge } = await harness.open({ modules: true });
  assert.equal(await bridge.emitEvent(envelope("epoch-1", 1, "Heartbeat")), undefined);
  assert.equal(bridge.listened.has("core-event"), false);
  await page.evaluate(async () => {
    const events = await import("/vendor/shell-api/event.js");
    const seen = [];
    /** @type {any} */ (globalThis).seen = seen;
    await events.listen("core-event", (e) => seen.push(e.payload));
    await events.listen("core-snapshot", (e) => seen.push({ snapshot: e.payload.epoch }));
  });
  await bridge.emitEvent(envelope("epoch-1", 2, "NewsUpdated", { game: "ostrel", count: 3 }));
  await bridge.emitSnapshot(snapshot({ epoch: "E2", cursor: 5 }));
  await bridge.emitRaw("core-event", "not an envelope");
  const seen = await eventually(async () => {
    const list = await page.evaluate(() => /** @type {any} */ (globalThis).seen);
    return list.length === 3 && list;
  });
  assert.deepEqual(seen[0], { epoch: "epoch-1", sequence: 2, event: { type: "NewsUpdated", data: { game: "ostrel", count: 3 } } });
  assert.deepEqual(seen[1], { snapshot: "E2" });
  assert.equal(seen[2], "not an envelope");
  harness.assertClean(page);
});
