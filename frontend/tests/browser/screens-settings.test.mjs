// The Settings screen: sections, the tray switch and poll group by keyboard, saving, the Game
// files tools and the activity log.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/harness.mjs";
import { ok, fail } from "./support/fake-bridge.mjs";
import { game, settings, coreError } from "./support/records.mjs";
import { attrOf, catalogue, focused, isHidden, notImplemented, textOf, untilText } from "./support/screens.mjs";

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

const GAMES = [game("ostrel", "Ostrel", ["live", "beta"])];

test("the poll group has one tab stop, arrows wrap past Manual; saving sends what was loaded", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("get_settings", () => ok(settings({ poll_minutes: 45, download_bandwidth_limit_kbps: 250, tray_on_close: false })));
      b.on("set_settings", (args) => ok({ ...settings(args.req), updated_keys: [] }));
    },
  });
  await bridge.waitForCalls("get_settings");
  await page.click("#open-settings");
  assert.equal(await isHidden(page, "screen-home"), true);
  await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.getElementById("set-bandwidth")).value === "250");
  const stops = await page.evaluate(() =>
    ["30", "60", "120", "manual"].map((n) => [
      document.getElementById(`set-poll-${n}`)?.getAttribute("tabindex"),
      document.getElementById(`set-poll-${n}`)?.getAttribute("aria-checked"),
    ]),
  );
  assert.deepEqual(stops, [["0", "false"], ["-1", "false"], ["-1", "false"], ["-1", "false"]]);
  await harness.screenshot(page, "settings-general");

  await page.click("#settings-save");
  await untilText(page, "settings-status", "Settings saved.");
  assert.deepEqual(bridge.callsOf("set_settings")[0].args.req, {
    download_bandwidth_limit_kbps: 250,
    tray_on_close: false,
    poll_minutes: 45,
  });

  await page.focus("#set-poll-30");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await focused(page), "set-poll-120");
  assert.equal(await attrOf(page, "set-poll-120", "aria-checked"), "true");
  assert.equal(await attrOf(page, "set-poll-120", "tabindex"), "0");
  assert.equal(await attrOf(page, "set-poll-30", "tabindex"), "-1");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "set-poll-30");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(page), "set-poll-60");

  await page.focus("#set-tray");
  await page.keyboard.press("Space");
  assert.equal(await attrOf(page, "set-tray", "aria-checked"), "true");
  await page.click("#settings-nav-downloads");
  assert.equal(await isHidden(page, "settings-savebar"), false);
  await page.fill("#set-bandwidth", "");
  await page.focus("#settings-save");
  await page.keyboard.press("Enter");
  await bridge.waitForCalls("set_settings", 2);
  assert.deepEqual(bridge.callsOf("set_settings")[1].args.req, {
    download_bandwidth_limit_kbps: 0,
    tray_on_close: true,
    poll_minutes: 60,
  });

  bridge.on("set_settings", () =>
    fail(coreError("InvalidArgument", { command: "set_settings", message: "download_bandwidth_limit_kbps must be between 0 (unlimited) and 1000000, got 2000000" })),
  );
  await page.fill("#set-bandwidth", "2000000");
  await page.click("#settings-save");
  await untilText(page, "settings-error", "Couldn’t save your settings. Something went wrong. Try again. If this keeps happening, restart the launcher.");
  assert.equal(await textOf(page, "settings-status"), "");

  await page.click("#settings-load");
  await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.getElementById("set-bandwidth")).value === "250");
  assert.equal(await attrOf(page, "set-tray", "aria-checked"), "false");
  harness.assertClean(page);
});

test("settings that never loaded save no poll interval", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("get_settings", () => fail(coreError("IpcError", { message: "down" })));
      b.on("set_settings", (args) => ok({ ...settings(args.req), updated_keys: [] }));
    },
  });
  await page.click("#open-settings");
  await page.waitForFunction(() => document.getElementById("settings-error")?.textContent !== "");
  assert.match(await textOf(page, "settings-error"), /^Couldn’t load your settings\. The launcher lost contact/);
  await page.click("#settings-save");
  await bridge.waitForCalls("set_settings");
  assert.deepEqual(bridge.callsOf("set_settings")[0].args.req, { download_bandwidth_limit_kbps: 0, tray_on_close: false });
  harness.assertClean(page);
});

test("Game files: sections switch, the tools report in plain words", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("verify_files", (args) =>
        ok({ game: args.req.game, channel: args.req.channel, valid: false, checked_files: 3, corrupt_files: ["a.pak"] }),
      );
      b.on("migrate_existing", () =>
        ok({ adoptable_files: 1, bytes_saved: 2048, migrated: ["x.pak"], already_migrated: false, reverified: false }),
      );
    },
  });
  await page.waitForSelector("#hero-channel select");
  await page.click("#open-settings");
  await page.click("#settings-nav-files");
  assert.equal(await isHidden(page, "section-files"), false);
  assert.equal(await isHidden(page, "section-general"), true);
  assert.equal(await isHidden(page, "settings-savebar"), true);
  assert.equal(await attrOf(page, "settings-nav-files", "aria-current"), "page");
  assert.equal(await attrOf(page, "settings-nav-general", "aria-current"), "false");
  assert.equal(await isHidden(page, "maint-verify-channel-label"), false);
  await page.selectOption("#maint-verify-channel", "beta");
  await page.click("#maint-verify-run");
  await untilText(page, "maint-verify-result", "Ostrel has 1 damaged file (3 files checked). Reinstalling the game will fix this.");
  assert.equal(await attrOf(page, "maint-verify-result", "class"), "result tone-warn");
  assert.equal(await attrOf(page, "maint-verify-result", "title"), "a.pak");
  assert.deepEqual(bridge.callsOf("verify_files")[0].args.req, { game: "ostrel", channel: "beta" });
  assert.match(await textOf(page, "event-log"), /damaged files in ostrel\/beta: a\.pak/);

  await page.fill("#migrate-source", "/home/player/.old launcher");
  await page.click("#migrate-dryrun");
  await untilText(page, "migrate-result", "Found 1 file that can be reused, saving a 2 KB download. Nothing was changed.");
  assert.equal(bridge.callsOf("migrate_existing")[0].args.req.source_home, "/home/player/.old launcher");
  assert.equal(bridge.callsOf("migrate_existing")[0].args.req.dry_run, true);

  bridge.on("verify_files", () => fail(notImplemented("verify_files")));
  bridge.on("migrate_existing", () => fail(notImplemented("migrate_existing")));
  await page.click("#maint-verify-run");
  await untilText(page, "maint-verify-error", "Couldn’t check the game files. This isn’t available yet.");
  assert.equal(await textOf(page, "maint-verify-result"), "");
  assert.equal(await textOf(page, "maint-verify-run"), "Check files");
  await page.fill("#migrate-source", "");
  await page.click("#migrate-dryrun");
  await untilText(page, "migrate-error", "Couldn’t look for an older installation. This isn’t available yet.");
  assert.equal(bridge.callsOf("migrate_existing")[1].args.req.source_home, null);
  harness.assertClean(page);
});

test("the activity log: copy, clear, reconnect", async () => {
  const { page, bridge } = await harness.open({ setup: (b) => catalogue(b, GAMES) });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.origin });
  await bridge.waitForCalls("subscribe_since");
  await page.click("#open-settings");
  await page.click("#settings-nav-log");
  assert.equal(await isHidden(page, "settings-form"), true);
  await page.waitForFunction(() => (document.getElementById("event-log")?.childElementCount ?? 0) >= 2);
  await harness.screenshot(page, "settings-activity-log");
  await page.click("#copy-log");
  await untilText(page, "copy-log-label", "Copied");
  assert.equal(await page.evaluate(() => document.getElementById("copy-log")?.classList.contains("copied")), true);
  const rows = await page.evaluate(() => [...(document.getElementById("event-log")?.children ?? [])].map((r) => r.textContent));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), rows.join("\n"));
  assert.match(rows[0] ?? "", /^\[.+\] /);
  await untilText(page, "copy-log-label", "Copy log");
  await page.click("#events-clear");
  assert.equal(await page.evaluate(() => document.getElementById("event-log")?.childElementCount), 0);
  const snapshots = bridge.callsOf("snapshot").length;
  await page.click("#events-reconnect");
  await bridge.waitForCalls("snapshot", snapshots + 1);
  await page.waitForFunction(() => document.getElementById("event-log")?.textContent?.includes("reconnect requested"));
  harness.assertClean(page);
});

test("the activity log keeps the newest 1000 rows", async () => {
  const { page, bridge } = await harness.open({ setup: (b) => catalogue(b, GAMES) });
  await bridge.waitForCalls("list_instances", 2);
  await page.click("#open-settings");
  await page.click("#settings-nav-log");
  await page.click("#events-clear");
  // Heartbeats straight to the page's listener: 1005 rows in one go.
  await page.evaluate(() => {
    const deliver = /** @type {any} */ (globalThis)[Symbol.for("ostrel.shell.event-sink")];
    for (let sequence = 1; sequence <= 1005; sequence += 1) {
      deliver("core-event", { epoch: "epoch-1", sequence, event: { type: "Heartbeat" } });
    }
  });
  await page.waitForFunction(() => document.getElementById("event-log")?.lastElementChild?.textContent?.endsWith("#1005 Heartbeat"));
  const rows = await page.evaluate(() => {
    const log = /** @type {HTMLElement} */ (document.getElementById("event-log"));
    return [log.childElementCount, log.firstElementChild?.textContent, log.scrollTop + log.clientHeight >= log.scrollHeight - 1];
  });
  assert.equal(rows[0], 1000);
  assert.match(String(rows[1]), /#6 Heartbeat$/);
  assert.equal(rows[2], true, "the log shows its newest row");
  harness.assertClean(page);
});
