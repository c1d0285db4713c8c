// Launcher updates: the banner and "Later", the Settings status, the required-update gate and the
// hand-over after an install whose reply was lost.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/harness.mjs";
import { ok, fail, hold } from "./support/fake-bridge.mjs";
import { game, coreError } from "./support/records.mjs";
import { attrOf, catalogue, focused, isHidden, selfCheck, shortWaits, textOf, untilText } from "./support/screens.mjs";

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

const GAMES = [game("ostrel", "Ostrel", ["live"])];
const lost = () => fail(coreError("IpcError", { message: "connection reset" }));

test("an optional update: banner, Later, and an install from Settings", async () => {
  const { page, bridge } = await harness.open({
    setup: async (b) => {
      await shortWaits(b, { launcherUpdatePollMs: 150 });
      catalogue(b, GAMES);
      b.on("self_update_check", () => ok(selfCheck("update-available", "1.0.0", { candidate_version: "1.1.0" })));
    },
  });
  await untilText(page, "launcher-update-text", "A launcher update is available (version 1.1.0).");
  assert.equal(await isHidden(page, "launcher-update"), false);
  await page.click("#launcher-update-later");
  assert.equal(await isHidden(page, "launcher-update"), true);
  const polls = bridge.callsOf("self_update_check").length;
  await bridge.waitForCalls("self_update_check", polls + 2);
  assert.equal(await isHidden(page, "launcher-update"), true, "the same version is not offered again");

  await page.click("#open-settings");
  assert.equal(await textOf(page, "launcher-version"), "Launcher 1.0.0");
  assert.equal(await isHidden(page, "selfupdate-apply"), false);
  assert.equal(await isHidden(page, "selfupdate-check"), true);
  bridge.on("apply_self_update", () => ok({ state: "rolled-back", restart_required: false }));
  await page.click("#selfupdate-apply");
  await untilText(page, "selfupdate-apply-result", "The launcher update didn’t work, so the previous version was kept.");
  bridge.on("apply_self_update", () => ok({ state: "applying", restart_required: true }));
  await page.click("#selfupdate-apply");
  await untilText(page, "selfupdate-apply-result", "Updating the launcher… Restart the launcher to finish.");
  assert.equal(await isHidden(page, "launcher-update"), true);
  harness.assertClean(page);
});

test("Settings: a failed check by hand reads as such, with the detail as tooltip", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("self_update_check", () => ok(selfCheck("up-to-date", "1.0.0")));
    },
  });
  await bridge.waitForCalls("self_update_check");
  await page.click("#open-settings");
  await untilText(page, "selfupdate-check-result", "Up to date");
  assert.equal(await attrOf(page, "selfupdate-check-result", "class"), "launcher-note tone-ok");
  bridge.on("self_update_check", () => fail(coreError("NetworkBlockedByPolicy", { url: "https://updates.example/", reason: "tls handshake" })));
  await page.click("#selfupdate-check");
  await untilText(page, "selfupdate-check-result", "Couldn’t check for a launcher update. Check your connection and try again.");
  assert.equal(await attrOf(page, "selfupdate-check-result", "title"), "NetworkBlockedByPolicy: tls handshake");
  assert.equal(await textOf(page, "selfupdate-check"), "Try again");
  harness.assertClean(page);
});

test("a required update: the gate covers the window and closes an open dialog; hand-over found", async () => {
  const install = hold();
  const { page, bridge } = await harness.open({
    setup: async (b) => {
      await shortWaits(b, { launcherUpdatePollMs: 100, launcherHandoverWaitMs: 30 });
      catalogue(b, GAMES);
      b.on("launch", () => fail(coreError("Conflict", { message: "busy" })));
      b.on("self_update_check", () => ok(selfCheck("up-to-date", "1.0.0")));
      b.on("apply_self_update", () => install.answer);
    },
  });
  // A details dialog is open when the poll learns of the required update.
  await untilText(page, "hero-play", "Play");
  await page.click("#hero-play");
  await page.waitForSelector("#hero-details:not([hidden])");
  await page.focus("#hero-details");
  await page.keyboard.press("Enter");
  assert.equal(await isHidden(page, "details-dialog"), false);
  bridge.on("self_update_check", () =>
    ok(selfCheck("update-available", "1.0.0", { candidate_version: "2.0.0", required: true })),
  );
  await page.waitForSelector("#update-gate:not([hidden])");
  assert.equal(await isHidden(page, "details-dialog"), true);
  assert.equal(await textOf(page, "update-gate-text"), "This launcher is too old to keep working. Updating to version 2.0.0…");
  assert.equal(await page.evaluate(() => document.getElementById("app")?.inert), true);
  assert.equal(await focused(page), "update-gate-card");
  assert.equal(await isHidden(page, "update-gate-bar"), false);
  assert.equal(await isHidden(page, "update-gate-retry"), true);
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.getElementById("app")?.contains(document.activeElement)), false);
  }
  await harness.screenshot(page, "update-gate");

  // The install's reply is lost; the owner answers again only after the hand-over.
  bridge.on("self_update_check", () => lost());
  install.open(lost());
  await untilText(page, "update-gate-text", "Finishing the launcher update…");
  bridge.on("self_update_check", () => ok(selfCheck("up-to-date", "2.0.0")));
  await untilText(
    page,
    "update-gate-text",
    "The launcher has been updated and is restarting. If it doesn’t, close it and open it again.",
  );
  assert.equal(await isHidden(page, "update-gate-retry"), true);
  assert.match(await textOf(page, "event-log"), /launcher update failed: IpcError: connection reset/);
  harness.assertClean(page);
});

test("a required update that never lands leaves Try again; a re-check that no longer requires lowers the gate", async () => {
  const install = hold();
  const { page, bridge } = await harness.open({
    setup: async (b) => {
      await shortWaits(b, { launcherUpdatePollMs: 0, launcherHandoverWaitMs: 5 });
      catalogue(b, GAMES);
      b.on("self_update_check", () => ok(selfCheck("update-available", "1.0.0", { candidate_version: "2.0.0", required: true })));
      b.on("apply_self_update", () => install.answer);
    },
  });
  await page.waitForSelector("#update-gate:not([hidden])");
  await bridge.waitForCalls("apply_self_update");
  bridge.on("self_update_check", () => lost());
  bridge.on("apply_self_update", () => lost());
  install.open(lost());
  await page.waitForSelector("#update-gate-retry:not([hidden])", { timeout: 10000 });
  assert.equal(await textOf(page, "update-gate-text"), "The launcher update didn’t install. Check your connection and try again.");
  assert.equal(bridge.callsOf("self_update_check").length, 31);
  await page.click("#update-gate-retry");
  await untilText(page, "update-gate-text", "Couldn’t check for a launcher update. Check your connection and try again.");
  assert.equal(await isHidden(page, "update-gate-retry"), false);
  bridge.on("self_update_check", () => ok(selfCheck("update-available", "1.0.0", { candidate_version: "2.0.0" })));
  await page.click("#update-gate-retry");
  await page.waitForSelector("#update-gate", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.getElementById("app")?.inert), false);
  await untilText(page, "launcher-update-text", "A launcher update is available (version 2.0.0).");
  harness.assertClean(page);
});
