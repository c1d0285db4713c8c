// The home screen: start without and with the window, the playable set and its stale answers,
// the game choice, "Check for updates", the play stage and the details dialog.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness, eventually } from "./support/harness.mjs";
import { ok, fail, hold } from "./support/fake-bridge.mjs";
import { game, update, instance, launchAnswer, coreError, envelope, snapshot } from "./support/records.mjs";
import {
  assertOwnCommands,
  attrOf,
  catalogue,
  checkAnswer,
  focused,
  installed,
  isHidden,
  notImplemented,
  shortWaits,
  textOf,
  untilText,
} from "./support/screens.mjs";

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

const TWO_GAMES = [game("ostrel", "Ostrel", ["live", "beta"]), game("bava", "<b>Bava</b> Realms", ["live"])];

test("outside the window the page says where it belongs and sends nothing", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) =>
      b.page.addInitScript(() => {
        // The page is opened outside the launcher: no message handler to post to.
        Object.defineProperty(globalThis.webkit, "messageHandlers", { value: {} });
      }),
  });
  await untilText(page, "games-empty-title", "No games yet");
  assert.equal(
    await textOf(page, "bridge-warning"),
    "This page only works inside the Ostrel launcher. Open the launcher app to play.",
  );
  assert.equal(await isHidden(page, "bridge-warning"), false);
  assert.equal(await isHidden(page, "window-controls"), true);
  assert.match(await textOf(page, "games-error"), /^Couldn’t load your games\. The launcher lost contact/);
  assert.equal(await isHidden(page, "hero-play"), true);
  assert.deepEqual(bridge.calls, []);
  harness.assertClean(page);
});

test("looking, then the playable set: two games, names as text, the choice and its palette", async () => {
  const checks = hold();
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, TWO_GAMES, (g, c) => (g === "ostrel" && c === "beta" ? null : installed(g, c)));
      b.on("check_updates", async (args) => {
        await checks.answer;
        const { game: g, channel: c } = args.req;
        return checkAnswer(g === "ostrel" && c === "beta" ? null : installed(g, c));
      });
    },
  });
  await untilText(page, "games-empty-title", "Looking for games…");
  assert.equal(await isHidden(page, "games-empty-bar"), false);
  assert.equal(await isHidden(page, "hero"), true);
  checks.open(undefined);
  await page.waitForSelector("#game-select button[data-game=bava]");
  assert.equal(await isHidden(page, "window-controls"), false);
  assert.equal(await page.evaluate(() => document.getElementById("app")?.classList.contains("frameless")), true);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#app b").length), 0);
  assert.equal(await attrOf(page, "game-select", "hidden"), null);
  assert.equal(await isHidden(page, "game-single"), true);
  assert.equal(await textOf(page, "hero-pill"), "Ready to play");
  // "beta" has nothing published: only one channel, so no picker.
  assert.equal(await page.evaluate(() => document.querySelectorAll("#hero-channel select").length), 0);
  assert.equal(await textOf(page, "hero-channel"), "Build 12");

  await page.focus("#game-select button[data-game=bava]");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("overlays")?.dataset.game === "bava");
  assert.equal(await attrOf(page, "app", "data-game"), "bava");
  assert.equal(
    await page.evaluate(() => document.getElementById("hero-title")?.innerHTML),
    "&lt;b&gt;Bava&lt;/b&gt; <em>Realms</em>",
  );
  assert.equal(await isHidden(page, "hero-tagline"), true, "the second game has no tagline");
  assert.equal(await isHidden(page, "hero-logo"), true);
  assert.equal(await attrOf(page, "hero-title", "class"), "stage-title");
  assert.equal(await textOf(page, "news-heading"), "<b>Bava</b> Realms");
  assert.equal(await attrOf(page, "game-select", "data-key") !== null, true);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-game")), "bava");
  await harness.screenshot(page, "home-second-game");
  await page.click("#game-select button[data-game=ostrel]");
  await page.waitForFunction(() => document.getElementById("app")?.dataset.game === "ostrel");
  assert.equal(await isHidden(page, "hero-tagline"), false);
  await harness.screenshot(page, "home-first-game");
  assertOwnCommands(bridge);
  harness.assertClean(page);
});

test("a failed check hides a game never seen playable; a snapshot shows an installed one", async () => {
  const { page } = await harness.open({
    setup: (b) => {
      catalogue(b, TWO_GAMES);
      b.on("check_updates", () => fail(notImplemented("check_updates")));
      b.on("snapshot", () => ok(snapshot({ updates: [installed("bava", "live")] })));
    },
  });
  await untilText(page, "game-single-name", "<b>Bava</b> Realms");
  assert.equal(await page.evaluate(() => document.querySelectorAll("#game-select button").length), 0);
  assert.equal(await isHidden(page, "game-select"), true);
  assert.equal(await isHidden(page, "game-single"), false);
  assert.equal(await attrOf(page, "game-single-icon", "src"), "./img/icon-bava.png");
  await untilText(page, "hero-play", "Try again");
  assert.equal(await textOf(page, "hero-pill"), "Can’t check for updates");
  assert.equal(await attrOf(page, "hero-pill", "class"), "pill tone-err");
  assert.equal(await attrOf(page, "hero-play", "data-icon"), "retry");
  assert.equal(await textOf(page, "hero-status"), "Couldn’t check for updates. Check your connection and try again.");
  assert.equal(await attrOf(page, "hero-status", "class"), "hero-status err");

  // With every check failing and nothing waiting, the note says so instead of "up to date".
  await page.click("#games-refresh");
  await page.waitForFunction(() => document.getElementById("games-refresh-status")?.textContent !== "");
  assert.equal(await textOf(page, "games-refresh-status"), "Couldn’t check for updates. This isn’t available yet.");
  assert.equal(await attrOf(page, "games-refresh-status", "class"), "check-note");
  assert.equal(await attrOf(page, "games-refresh-status", "title"), "Not available yet: check_updates (owned by W7)");
  assert.equal(await textOf(page, "games-refresh"), "Check for updates");
  harness.assertClean(page);
});

test("a check the daemon answers as failed is not reported as up to date", async () => {
  const { page } = await harness.open({
    setup: (b) => {
      catalogue(b, TWO_GAMES);
      b.on("check_updates", (args) =>
        ok({
          updates: [
            {
              game: args.req.game,
              channel: args.req.channel,
              current_version: null,
              candidate_version: "0",
              has_update: false,
              rollout_verdict: "check_failed",
            },
          ],
        }),
      );
    },
  });
  await page.click("#games-refresh");
  await page.waitForFunction(() => document.getElementById("games-refresh-status")?.textContent !== "");
  assert.equal(await textOf(page, "games-refresh-status"), "Couldn’t check for updates. Check your connection and try again.");
  assert.equal(await attrOf(page, "games-refresh-status", "class"), "check-note");
  assert.equal(await isHidden(page, "game-single"), true);
  harness.assertClean(page);
});

test("an older check answering last is dropped; waiting updates are counted", async () => {
  /** @type {((value: any) => void)[]} */
  const pending = [];
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, [game("ostrel", "Ostrel", ["live"]), game("bava", "Bava", ["live"])]);
      b.on("check_updates", (args) => {
        if (args.req.game === "bava") return checkAnswer(installed("bava", "live", { has_update: true, candidate_version: "13" }));
        return new Promise((resolve) => pending.push(resolve));
      });
    },
  });
  await eventually(() => pending.length === 1, 5000, "the first check");
  await page.click("#games-refresh");
  await eventually(() => pending.length === 2, 5000, "the second check");
  pending[1](checkAnswer(installed("ostrel", "live", { has_update: true, candidate_version: "13" })));
  await untilText(page, "games-refresh-status", "2 updates are ready to install.");
  assert.equal(await attrOf(page, "games-refresh-status", "class"), "check-note warn");
  pending[0](checkAnswer(installed("ostrel", "live")));
  await eventually(() => bridge.callsOf("check_updates").every((c) => c.settled), 5000, "both answers");
  await page.waitForTimeout(100);
  assert.equal(await textOf(page, "hero-pill"), "Update available", "the stale answer did not land");
  harness.assertClean(page);
});

test("an update in progress, the first-start sentence, then running", async () => {
  const install = hold();
  const launch = hold();
  const { page, bridge } = await harness.open({
    setup: async (b) => {
      await shortWaits(b, { slowStartHintMs: 150, launcherUpdatePollMs: 0 });
      catalogue(b, [game("ostrel", "Ostrel", ["live"])], (g, c) =>
        installed(g, c, { has_update: true, candidate_version: "13" }),
      );
      b.on("install_update", () => install.answer);
      b.on("launch", () => launch.answer);
    },
  });
  await untilText(page, "hero-play", "Update");
  assert.equal(await attrOf(page, "hero-play", "data-icon"), "download");
  await page.click("#hero-play");
  const [sent] = await bridge.waitForCalls("install_update");
  const op = sent.args.req.operation_id;
  await untilText(page, "hero-play", "Updating…");
  assert.equal(await attrOf(page, "hero-prog", "class"), "prog indet");
  await bridge.emitEvent(
    envelope("epoch-1", 1, "DownloadProgress", {
      operation_id: op, game: "ostrel", channel: "live", bytes_downloaded: 10, total_bytes: 20,
      percent: 50, overall_bytes_downloaded: 512 * 1024, overall_total_bytes: 1024 * 1024,
    }),
  );
  await untilText(page, "hero-play", "Updating 50%");
  assert.equal(await textOf(page, "hero-prog-label"), "Downloading update");
  assert.equal(await textOf(page, "hero-prog-pct"), "50%");
  assert.equal(await attrOf(page, "hero-prog", "aria-valuenow"), "50");
  assert.match(await textOf(page, "hero-prog-detail"), /^512 KB of 1\.0 MB/);
  assert.equal(await isHidden(page, "hero-cancel"), false);
  assert.equal(await isHidden(page, "hero-pill"), true);
  await harness.screenshot(page, "home-install-in-progress");
  await bridge.emitEvent(
    envelope("epoch-1", 2, "DownloadProgress", {
      operation_id: op, game: "ostrel", channel: "live", bytes_downloaded: 20, total_bytes: 20,
      percent: 100, overall_bytes_downloaded: 1024 * 1024, overall_total_bytes: 1024 * 1024,
    }),
  );
  await untilText(page, "hero-prog-label", "Verifying and installing…");
  assert.equal(await isHidden(page, "hero-cancel"), true);
  assert.equal(await textOf(page, "hero-prog-pct"), "");
  install.open(ok({ installed: "sha256:new", generation: 3 }));
  await bridge.emitEvent(
    envelope("epoch-1", 3, "UpdateInstalled", { operation_id: op, game: "ostrel", channel: "live", version: "13" }),
  );
  await untilText(page, "hero-play", "Starting…");
  assert.equal(await isHidden(page, "hero-new"), false, "another window may start beside the first");
  await untilText(page, "hero-prog-label", "Starting Ostrel… The first start can take a few minutes.");
  bridge.on("list_instances", () => ok({ instances: [instance("i-1", "ostrel", { channel: "live" })] }));
  launch.open(ok(launchAnswer("ostrel", "live", "i-1")));
  await untilText(page, "hero-status", "Ostrel is running.");
  await untilText(page, "hero-play", "Playing");
  assert.equal(await attrOf(page, "hero-play", "class"), "btn-play quiet");
  assert.equal(await attrOf(page, "hero-play", "data-icon"), "live");
  harness.assertClean(page);
});

test("a cancelled download is no failure", async () => {
  const install = hold();
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, [game("ostrel", "Ostrel", ["live"])], (g, c) =>
        update(g, c, { has_update: true, candidate_version: "13" }),
      );
      b.on("install_update", () => install.answer);
      b.on("cancel_operation", (args) => {
        install.open(fail(coreError("Cancelled", { operation_id: args.req.operation_id })));
        return ok({ cancelled: true, operation_id: args.req.operation_id, message: "stopping" });
      });
    },
  });
  await untilText(page, "hero-play", "Install");
  assert.equal(await textOf(page, "hero-pill"), "Not installed");
  await page.click("#hero-play");
  await bridge.waitForCalls("install_update");
  await page.waitForSelector("#hero-cancel:not([hidden]):not([disabled])");
  await page.click("#hero-cancel");
  await untilText(page, "hero-status", "Download cancelled.");
  assert.equal(await attrOf(page, "hero-status", "class"), "hero-status");
  assert.equal(await isHidden(page, "hero-details"), true);
  assert.match(await textOf(page, "event-log"), /cancel requested: cancelled \(stopping\)/);
  harness.assertClean(page);
});

test("a failed start offers details; Escape closes them and returns focus", async () => {
  const { page } = await harness.open({
    setup: (b) => {
      catalogue(b, [game("ostrel", "Ostrel", ["live"])]);
      b.on("launch", () => fail(coreError("Io", "No space left on device (os error 28) <script>")));
    },
  });
  await untilText(page, "hero-play", "Play");
  await page.click("#hero-play");
  await page.waitForSelector("#hero-details:not([hidden])");
  assert.equal(
    await textOf(page, "hero-status"),
    "Couldn’t start Ostrel. There isn’t enough free disk space. Free up some space and try again.",
  );
  assert.equal(await attrOf(page, "hero-status", "class"), "hero-status err");
  await page.focus("#hero-details");
  await page.keyboard.press("Enter");
  assert.equal(await focused(page), "details-card");
  assert.equal(await textOf(page, "details-tech"), "Io: No space left on device (os error 28) <script>");
  assert.equal(await page.evaluate(() => document.getElementById("app")?.inert), true);
  await harness.screenshot(page, "home-error-details");
  // Nothing behind the dialog takes focus.
  for (let i = 0; i < 6; i += 1) {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.getElementById("app")?.contains(document.activeElement)), false);
  }
  await page.keyboard.press("Escape");
  assert.equal(await isHidden(page, "details-dialog"), true);
  assert.equal(await focused(page), "hero-details");
  assert.equal(await page.evaluate(() => document.getElementById("app")?.inert), false);
  harness.assertClean(page);
});

test("Launch another: one launch per press, and an error is not painted over", async () => {
  /** @type {((value: any) => void)[]} */
  const launches = [];
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, [game("ostrel", "Ostrel", ["live"])]);
      b.on("list_instances", () => ok({ instances: [instance("i-1", "ostrel", { channel: "live" })] }));
      b.on("launch", () => new Promise((resolve) => launches.push(resolve)));
    },
  });
  await page.waitForSelector("#hero-new:not([hidden]):not([disabled])");
  for (let i = 0; i < 3; i += 1) await page.click("#hero-new");
  const sent = await bridge.waitForCalls("launch", 3);
  // The bridge counts a call before its handler runs.
  await eventually(() => launches.length === 3, undefined, "the launches held");
  assert.equal(new Set(sent.map((c) => c.args.req.operation_id)).size, 3);
  assert.equal(await textOf(page, "hero-status"), "Starting another Ostrel…");
  launches[0](fail(coreError("Conflict", { message: "busy" })));
  await page.waitForSelector("#hero-details:not([hidden])");
  launches[1](ok(launchAnswer("ostrel", "live", "i-2")));
  launches[2](ok(launchAnswer("ostrel", "live", "i-3")));
  await eventually(() => bridge.callsOf("launch").every((c) => c.settled), undefined, "the launches");
  await page.waitForTimeout(100);
  assert.match(await textOf(page, "hero-status"), /^Couldn’t start Ostrel\. The launcher is still finishing/);
  harness.assertClean(page);
});

test("a game with two channels: the picker keeps focus across repaints and locks during a flow", async () => {
  const { page } = await harness.open({
    setup: (b) => catalogue(b, [game("ostrel", "Ostrel", ["live", "beta"])]),
  });
  await page.waitForSelector("#hero-channel select");
  const options = await page.evaluate(() =>
    [...document.querySelectorAll("#hero-channel option")].map((o) => [o.getAttribute("value"), o.textContent]),
  );
  assert.deepEqual(options, [["live", "Live"], ["beta", "Beta"]]);
  await page.focus("#hero-channel select");
  await page.selectOption("#hero-channel select", "beta");
  // A whole new pass repaints the stage under the focused picker.
  await page.evaluate(() => document.getElementById("games-refresh")?.click());
  await page.waitForFunction(() => document.getElementById("games-refresh")?.textContent === "Check for updates");
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), "SELECT");
  assert.equal(await page.evaluate(() => /** @type {HTMLSelectElement} */ (document.querySelector("#hero-channel select")).value), "beta");

  await page.click("#open-settings");
  assert.equal(await focused(page), "settings-title");
  assert.equal(await page.evaluate(() => /** @type {HTMLSelectElement} */ (document.getElementById("maint-verify-channel")).value), "beta");
  await page.click("#settings-home");
  assert.equal(await focused(page), "open-settings");
  harness.assertClean(page);
});

test("a selector rebuilt under a focused game button gives that game's new button the focus", async () => {
  const late = hold();
  const { page } = await harness.open({
    setup: (b) => {
      catalogue(b, [...TWO_GAMES, game("zeta-run", "zeta-run", ["live"])]);
      b.on("check_updates", async (args) => {
        if (args.req.game === "zeta-run") await late.answer;
        return checkAnswer(installed(args.req.game, args.req.channel));
      });
    },
  });
  await page.waitForSelector("#game-select button[data-game=bava]");
  await page.focus("#game-select button[data-game=bava]");
  const before = await attrOf(page, "game-select", "data-key");
  late.open(undefined);
  await page.waitForSelector("#game-select button[data-game=zeta-run]");
  assert.notEqual(await attrOf(page, "game-select", "data-key"), before, "the selector was rebuilt");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-game")), "bava");
  const zeta = await page.evaluate(() => {
    const button = document.querySelector("#game-select button[data-game=zeta-run]");
    return [button?.querySelector(".mono")?.textContent, /** @type {HTMLElement | null} */ (button?.querySelector(".sel-label") ?? null)?.style.getPropertyValue("view-transition-name")];
  });
  assert.deepEqual(zeta, ["Z", "game-label-zeta-run"]);
  assert.equal(await page.evaluate(() => document.querySelector("#game-select button[data-game=zeta-run] .sel-label span:last-child")?.textContent), "Zeta Run");
  harness.assertClean(page);
});

test("Play after a lost answer resumes the same launch; after a refusal it starts afresh", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, [game("ostrel", "Ostrel", ["live"])]);
      b.on("launch", () => fail(coreError("IpcError", { message: "broken pipe" })));
    },
  });
  await untilText(page, "hero-play", "Play");
  await page.click("#hero-play");
  await page.waitForSelector("#hero-details:not([hidden])");
  assert.equal(
    await textOf(page, "hero-status"),
    "Couldn’t start Ostrel. The launcher lost contact with its background service. Wait a moment and try again. If this keeps happening, restart the launcher.",
  );
  const checks = bridge.callsOf("check_updates").length;
  bridge.on("launch", () => fail(coreError("Conflict", { message: "pinned digest is gone" })));
  await page.click("#hero-play");
  await bridge.waitForCalls("launch", 2);
  await untilText(page, "hero-play", "Play");
  assert.equal(bridge.callsOf("check_updates").length, checks, "a resumed flow does not check again");
  bridge.on("launch", () => ok(launchAnswer("ostrel", "live", "i-1")));
  await page.click("#hero-play");
  await bridge.waitForCalls("launch", 3);
  const ids = bridge.callsOf("launch").map((c) => c.args.req.operation_id);
  assert.equal(ids[0], ids[1], "the lost answer's launch is sent again");
  assert.notEqual(ids[2], ids[1], "a refused launch is not");
  assert.equal(bridge.callsOf("check_updates").length, checks + 1);
  await untilText(page, "hero-status", "Ostrel is running.");
  harness.assertClean(page);
});
