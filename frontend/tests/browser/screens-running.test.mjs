// Open game windows: chips under the stage, the Running menu, close and force close, crashes and
// the page's reactions to lifecycle events.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness, eventually } from "./support/harness.mjs";
import { ok, fail } from "./support/fake-bridge.mjs";
import { game, instance, coreError, envelope } from "./support/records.mjs";
import { attrOf, catalogue, focused, isHidden, shortWaits, textOf, untilText } from "./support/screens.mjs";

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

const GAMES = [game("ostrel", "Ostrel", ["live", "beta"]), game("bava", "Bava", ["live"])];
const WINDOWS = [
  instance("i-1", "ostrel", { channel: "live" }),
  instance("i-2", "ostrel", { channel: "beta", window_title: "Ostrel - <i>Winter</i>" }),
  instance("i-3", "bava", { channel: "live" }),
  instance("i-4", "ostrel", { channel: "live", status: "stopped" }),
];

test("chips and menu name each window; Escape and outside presses close the menu", async () => {
  const { page } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("list_instances", () => ok({ instances: WINDOWS }));
    },
  });
  await page.waitForSelector("#hero-windows .chip");
  const chips = await page.evaluate(() =>
    [...document.querySelectorAll("#hero-windows .chip-main")].map((b) => b.getAttribute("aria-label")),
  );
  assert.deepEqual(chips, ["Bring Window 1 to the front", "Bring <i>Winter</i> (Beta) to the front"]);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#hero-windows i").length), 0);
  assert.equal(await textOf(page, "running-label"), "Running · 3");
  assert.equal(await attrOf(page, "running-dot", "class"), "dot on");

  await page.focus("#running-toggle");
  await page.keyboard.press("Enter");
  assert.equal(await isHidden(page, "running-menu"), false);
  assert.equal(await attrOf(page, "running-toggle", "aria-expanded"), "true");
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll("#instances-list .run-group")].map((g) => [
      g.getAttribute("data-group"),
      [...g.querySelectorAll(".run-name")].map((n) => n.textContent),
    ]),
  );
  assert.deepEqual(rows, [["ostrel", ["Window 1", "<i>Winter</i> (Beta)"]], ["bava", ["Window 1"]]]);
  const ended = await page.evaluate(() => {
    const item = /** @type {HTMLElement} */ (document.querySelector("#instances-list .ended"));
    return [item.hidden, item.textContent, item.getAttribute("data-status")];
  });
  assert.deepEqual(ended, [true, "Ostrel — Closed", "stopped"]);
  assert.equal(await textOf(page, "running-count"), "3 open");
  assert.equal(await isHidden(page, "instances-empty"), true);
  await harness.screenshot(page, "home-running-menu");
  await page.keyboard.press("Escape");
  assert.equal(await isHidden(page, "running-menu"), true);
  assert.equal(await attrOf(page, "running-toggle", "aria-expanded"), "false");
  assert.equal(await focused(page), "running-toggle");

  await page.click("#running-toggle");
  await page.mouse.click(300, 300);
  assert.equal(await isHidden(page, "running-menu"), true);
  harness.assertClean(page);
});

test("a declined close offers force close; focus stays through identical repaints", async () => {
  const { page, bridge } = await harness.open({
    setup: async (b) => {
      await shortWaits(b, { runningPollMs: 100, launcherUpdatePollMs: 0 });
      catalogue(b, GAMES);
      b.on("list_instances", () => ok({ instances: WINDOWS.slice(0, 1) }));
      b.on("stop_instance", (args) => {
        // The game declines a plain close and goes on a forced one.
        if (args.req.force === true) b.on("list_instances", () => ok({ instances: [] }));
        return ok({ instance_id: args.req.instance_id, stopped: args.req.force === true, exit_code: null });
      });
    },
  });
  await page.click("#hero-windows [data-instance-id=i-1] [data-close]");
  await page.waitForSelector("#hero-windows [data-instance-id=i-1] [data-force]");
  assert.equal(
    await textOf(page, "hero-windows-note"),
    "The game is still open. If it is asking whether to quit, answer in the game window. Force close shuts it without asking.",
  );
  assert.match(await page.evaluate(() => document.querySelector("#hero-windows .chip-sub")?.textContent ?? ""), /Still open/);
  await page.focus("#hero-windows [data-force]");
  // The safety poll reads the same list again and again: nothing is rebuilt under the focus.
  const polls = bridge.callsOf("list_instances").length;
  await eventually(() => bridge.callsOf("list_instances").length >= polls + 3, 5000, "three polls");
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-force")), true);
  await page.click("#running-toggle");
  assert.equal(
    await page.evaluate(() => document.querySelector("#instances-list .run-sub")?.textContent),
    "Still open — it may be asking whether to quit",
  );
  await page.keyboard.press("Escape");
  await page.focus("#hero-windows [data-force]");
  await page.keyboard.press("Enter");
  const stops = await bridge.waitForCalls("stop_instance", 2);
  assert.deepEqual(stops.map((c) => c.args.req.force), [false, true]);
  await page.waitForSelector("#hero-windows", { state: "hidden" });
  assert.equal(await textOf(page, "running-label"), "Running");
  harness.assertClean(page);
});

test("show and close failures stay on the window that failed", async () => {
  const { page } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("list_instances", () => ok({ instances: WINDOWS.slice(0, 1) }));
      b.on("focus_instance", (args) => ok({ instance_id: args.req.instance_id, focused: false }));
      b.on("stop_instance", () => fail(coreError("UnresolvedTermination", { instance_id: "i-1", message: "pid 4242 <still>" })));
    },
  });
  await page.click("#hero-windows .chip-main");
  await untilText(page, "hero-windows-note", "Couldn’t bring the game window to the front. It is still running.");
  assert.equal(await attrOf(page, "hero-windows-note", "class"), "windows-note err");
  await page.click("#hero-windows [data-close]");
  await untilText(
    page,
    "hero-windows-note",
    "Couldn’t close the game. The game didn’t close cleanly. If its window is still open, close it and try again.",
  );
  assert.equal(await attrOf(page, "hero-windows-note", "title"), "UnresolvedTermination: pid 4242 <still>");
  assert.match(await textOf(page, "event-log"), /error: UnresolvedTermination: pid 4242 <still>/);
  harness.assertClean(page);
});

test("a crash: notice with details on the stage, a dismissable chip, an ended row", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("list_instances", () => ok({ instances: WINDOWS.slice(0, 1) }));
    },
  });
  await page.waitForSelector("#hero-windows .chip");
  await bridge.waitForCalls("subscribe_since");
  await eventually(() => bridge.callsOf("subscribe_since")[0].settled, 5000, "the subscription");
  bridge.on("list_instances", () => ok({ instances: [instance("i-1", "ostrel", { channel: "live", status: "crashed" })] }));
  await bridge.emitEvent(envelope("epoch-1", 1, "InstanceCrashed", { instance_id: "i-1", exit_code: 3, log_tail: "boom" }));
  await untilText(page, "hero-status", "Ostrel closed unexpectedly.");
  assert.equal(await isHidden(page, "hero-details"), false);
  await page.waitForSelector("#hero-windows [data-dismiss]");
  assert.equal(await page.evaluate(() => /** @type {HTMLButtonElement} */ (document.querySelector("#hero-windows .chip-main")).disabled), true);
  assert.equal(await textOf(page, "running-label"), "Running");
  await page.click("#hero-windows [data-dismiss]");
  assert.equal(await isHidden(page, "hero-windows"), true);
  assert.equal(await textOf(page, "hero-status"), "Ostrel closed unexpectedly.", "the notice outlives the chip");
  harness.assertClean(page);
});

test("lifecycle events re-read the list; malformed envelopes are ignored", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => catalogue(b, GAMES),
  });
  // The first read, then the one of the subscription's re-pairing.
  await bridge.waitForCalls("list_instances", 2);
  await page.waitForTimeout(100);
  const before = bridge.callsOf("list_instances").length;
  for (const junk of ["text", null, 7, { epoch: "epoch-1" }, { epoch: "epoch-1", sequence: "x", event: {} }]) {
    await bridge.emitRaw("core-event", junk);
  }
  await page.waitForTimeout(150);
  assert.equal(bridge.callsOf("list_instances").length, before);
  bridge.on("list_instances", () => ok({ instances: WINDOWS.slice(2, 3) }));
  await bridge.emitEvent(
    envelope("epoch-1", 1, "InstanceStarted", { instance_id: "i-3", game: "bava", channel: "live", profile: "default", pid: 7 }),
  );
  await untilText(page, "running-label", "Running · 1");
  harness.assertClean(page);
});
