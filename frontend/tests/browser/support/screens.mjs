// What the screen tests share: reading the page, records the harness's builders leave out, a
// page entry with short waits, and the check that the page sent only its own commands.
import assert from "node:assert/strict";
import { SHELL_COMMANDS } from "../../../app.js";
import { ok } from "./fake-bridge.mjs";
import { game, settings, snapshot, update } from "./records.mjs";

/** The 19 commands the page may send, besides the window's own. */
export const PAGE_COMMANDS = new Set(SHELL_COMMANDS);

/** @param {string} gameId @param {Record<string, unknown>} [fields] */
export const newsItem = (gameId, fields = {}) => ({
  id: "post-1",
  game: gameId,
  kind: "patch",
  title: "Patch notes",
  summary: "What changed.",
  image_url: null,
  published_at: 1_700_000_000,
  link: "https://ostrelgames.com/news/1",
  ...fields,
});

/** @param {unknown[]} items @param {number} lastUpdated */
export const newsAnswer = (items, lastUpdated) => ({
  items,
  rendered_from_cache: true,
  last_updated: lastUpdated,
});

/** @param {string} state @param {string} current @param {Record<string, unknown>} [fields] */
export const selfCheck = (state, current, fields = {}) => ({
  state,
  current_version: current,
  candidate_version: null,
  release_notes: null,
  ...fields,
});

/** @param {string} command */
export const notImplemented = (command) => ({
  error: "NotImplemented",
  details: { command, work_order: "W7", message: `${command} has no engine yet` },
});

/** The update check answer of one target. @param {any} entry */
export const checkAnswer = (entry) => ok({ updates: entry ? [entry] : [] });

/** An installed target with nothing new. @param {string} gameId @param {string} channel */
export const installed = (gameId, channel, fields = {}) =>
  update(gameId, channel, { current_version: "12", candidate_version: "12", installed: true, ...fields });

/**
 * Steers the bridge to a catalogue whose every target answers its check with `entryFor`.
 * @param {import("./fake-bridge.mjs").FakeBridge} bridge
 * @param {ReturnType<typeof game>[]} games
 * @param {(gameId: string, channel: string) => any} [entryFor]
 */
export function catalogue(bridge, games, entryFor = installed) {
  bridge.on("list_games", () => ok({ games }));
  bridge.on("check_updates", (args) => checkAnswer(entryFor(args.req.game, args.req.channel)));
  bridge.on("list_instances", () => ok({ instances: [] }));
  bridge.on("get_news", () => ok(newsAnswer([], 0)));
  bridge.on("get_important", () => ok({ items: [] }));
  bridge.on("get_settings", () => ok(settings({ poll_minutes: 60 })));
  bridge.on("self_update_check", () => ok(selfCheck("up-to-date", "1.0.0")));
  bridge.on("snapshot", () => ok(snapshot()));
  return bridge;
}

/**
 * Serves, in place of the entry script, one that starts the page with the given waits, so a test
 * sees seconds-long waits pass in milliseconds. The page's files are unchanged.
 * @param {import("./fake-bridge.mjs").FakeBridge} bridge
 * @param {Record<string, number>} waits
 */
export async function shortWaits(bridge, waits) {
  const entry = `
import { invoke, convertFileSrc } from "./vendor/shell-api/core.js";
import { listen } from "./vendor/shell-api/event.js";
import { boot } from "./ui.js";
boot({ document, invoke, listen, convertFileSrc, ...${JSON.stringify(waits)} });
`;
  await bridge.page.route(/\/main\.js$/, (route) =>
    route.fulfill({ contentType: "text/javascript", body: entry }),
  );
}

/** The element's text ("" for a missing one). @param {import("playwright-core").Page} page @param {string} id */
export const textOf = (page, id) =>
  page.evaluate((key) => document.getElementById(key)?.textContent ?? "", id);

/** @param {import("playwright-core").Page} page @param {string} id @param {string} name */
export const attrOf = (page, id, name) =>
  page.evaluate(([key, attr]) => document.getElementById(key)?.getAttribute(attr) ?? null, [
    id,
    name,
  ]);

/** @param {import("playwright-core").Page} page @param {string} id */
export const isHidden = (page, id) =>
  page.evaluate((key) => /** @type {HTMLElement} */ (document.getElementById(key)).hidden, id);

/** The id of the focused element, or its tag. @param {import("playwright-core").Page} page */
export const focused = (page) =>
  page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName || "");

/** @param {import("playwright-core").Page} page @param {string} id @param {string} want */
export const untilText = (page, id, want) =>
  page.waitForFunction(
    ([key, text]) => document.getElementById(key)?.textContent === text,
    [id, want],
  );

/** Every command the page sent is one of its 19 or one of the window's own. @param {any} bridge */
export function assertOwnCommands(bridge) {
  const outside = bridge.calls
    .map((/** @type {any} */ call) => call.cmd)
    .filter((/** @type {string} */ cmd) => !PAGE_COMMANDS.has(cmd) && !cmd.startsWith("plugin:"));
  assert.deepEqual(outside, [], "commands outside the page's 19");
}
