// Motion: a page nobody sees holds its scene still; with reduced motion nothing of the page moves.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/harness.mjs";
import { game } from "./support/records.mjs";
import { catalogue } from "./support/screens.mjs";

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

const GAMES = [game("ostrel", "Ostrel", ["live"]), game("bava", "Bava", ["live"])];

/** @param {import("playwright-core").Page} page @param {boolean} hidden */
function setVisibility(page, hidden) {
  return page.evaluate((value) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    Object.defineProperty(document, "visibilityState", {
      configurable: true,
      get: () => (value ? "hidden" : "visible"),
    });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

test("a hidden page pauses the scene and a shown one resumes it", async () => {
  const { page } = await harness.open({ reducedMotion: "no-preference", setup: (b) => catalogue(b, GAMES) });
  await page.waitForSelector("#game-select button[data-game=bava]");
  const paused = () => page.evaluate(() => document.documentElement.classList.contains("scene-paused"));
  assert.equal(await paused(), false);
  await setVisibility(page, true);
  assert.equal(await paused(), true);
  const states = await page.evaluate(() =>
    [...document.querySelectorAll(".scene-art *")]
      .map((node) => getComputedStyle(node))
      .filter((style) => style.animationName !== "none")
      .map((style) => style.animationPlayState),
  );
  assert.ok(states.every((state) => state.split(",").every((s) => s.trim() === "paused")));
  await setVisibility(page, false);
  assert.equal(await paused(), false);
  harness.assertClean(page);
});

test("with reduced motion the game switch is immediate and nothing animates", async () => {
  const { page } = await harness.open({ reducedMotion: "reduce", setup: (b) => catalogue(b, GAMES) });
  await page.waitForSelector("#game-select button[data-game=bava]");
  await page.click("#game-select button[data-game=bava]");
  // No view transition: the palette is switched within the press.
  assert.equal(await page.evaluate(() => document.getElementById("app")?.dataset.game), "bava");
  const moving = await page.evaluate(() =>
    [...document.querySelectorAll("body *")]
      .filter((node) => {
        const style = getComputedStyle(node);
        return style.animationName !== "none" && style.animationPlayState !== "paused" &&
          !(/** @type {HTMLElement} */ (node).closest("[hidden]"));
      })
      .map((node) => node.id || node.className.toString()),
  );
  assert.deepEqual(moving, []);
  harness.assertClean(page);
});
