// The page's look as computed styles: the keyboard focus ring, the palette that follows the staged
// game on both roots, what stands still with reduced motion, and the frame's fixed metrics.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/harness.mjs";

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

/** @param {import("playwright-core").Page} page @param {string} selector */
const outlineOf = (page, selector) =>
  page.$eval(selector, (node) => {
    const style = getComputedStyle(node);
    return { style: style.outlineStyle, width: style.outlineWidth, offset: style.outlineOffset, color: style.outlineColor };
  });

/** A token as the browser resolves it on an element, as an rgb() colour. */
const tokenColour = (page, selector, token) =>
  page.$eval(
    selector,
    (node, name) => {
      const probe = document.createElement("i");
      probe.style.color = `var(${name})`;
      node.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    },
    token,
  );

/**
 * Opens the page on today's daemon (no games) and waits until start-up has settled. The looks
 * below are set as the scripts set them, so they hold whatever the catalogue says.
 */
async function openSettled(options = {}) {
  const { page } = await harness.open(options);
  await page.waitForFunction(() => document.getElementById("games-empty-title")?.textContent === "No games yet");
  await page.waitForSelector("#app.frameless");
  return page;
}

/** @param {import("playwright-core").Page} page @param {string} gameId */
const stageGame = (page, gameId) =>
  page.evaluate((id) => {
    for (const root of ["app", "overlays"]) /** @type {HTMLElement} */ (document.getElementById(root)).dataset.game = id;
  }, gameId);

test("keyboard focus shows the focus ring, mouse focus none; Play's ring is wider", async () => {
  const page = await openSettled();
  const ring = await tokenColour(page, "#app", "--focus");

  // Mouse: no ring.
  await page.click("#open-settings");
  await page.click("#settings-nav-downloads");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-nav-downloads");
  assert.equal((await outlineOf(page, "#settings-nav-downloads")).style, "none");

  // Keyboard: the next section button gets the 2 px ring, 2 px outside.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-nav-files");
  assert.deepEqual(await outlineOf(page, "#settings-nav-files"), {
    style: "solid",
    width: "2px",
    offset: "2px",
    color: ring,
  });

  // A heading or card that takes focus from script after a key press is no control: no ring.
  await page.evaluate(() => document.getElementById("settings-title")?.focus());
  assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-title");
  assert.equal((await outlineOf(page, "#settings-title")).style, "none");

  // Play: 3 px, 4 px outside. Home, pressed with the mouse, gives the Settings button focus without
  // a ring; Tab goes on to Play.
  await page.evaluate(() => {
    const stage = /** @type {HTMLButtonElement} */ (document.getElementById("hero-play"));
    /** @type {HTMLElement} */ (document.getElementById("games-empty")).hidden = true;
    /** @type {HTMLElement} */ (document.getElementById("hero")).hidden = false;
    stage.hidden = false;
    stage.disabled = false;
  });
  await page.click("#settings-home");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "open-settings");
  assert.equal((await outlineOf(page, "#open-settings")).style, "none");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "hero-play");
  assert.deepEqual(await outlineOf(page, "#hero-play"), { style: "solid", width: "3px", offset: "4px", color: ring });
  await harness.screenshot(page, "look-play-keyboard-focus");
  harness.assertClean(page);
});

test("the staged game's palette reaches both roots together, and only its scene shows", async () => {
  const page = await openSettled({ reducedMotion: "no-preference" });
  const look = () =>
    page.evaluate(() => {
      const style = (id) => getComputedStyle(/** @type {Element} */ (document.getElementById(id)));
      const scene = (name) => getComputedStyle(/** @type {Element} */ (document.querySelector(`.scene-${name}`))).display;
      return {
        app: style("app").backgroundColor,
        dialog: style("details-card").backgroundColor,
        gate: style("update-gate-card").backgroundColor,
        play: style("hero-play").backgroundColor,
        focus: style("app").getPropertyValue("--focus").trim(),
        overlaysFocus: style("overlays").getPropertyValue("--focus").trim(),
        scenes: { ostrel: scene("ostrel"), bava: scene("bava") },
      };
    });
  const first = await look();
  assert.deepEqual(first, {
    app: "rgb(19, 20, 21)",
    dialog: "rgb(19, 20, 21)",
    gate: "rgb(19, 20, 21)",
    play: "rgb(184, 57, 16)",
    focus: "#81b3b3",
    overlaysFocus: "#81b3b3",
    scenes: { ostrel: "block", bava: "none" },
  });
  await stageGame(page, "bava");
  assert.deepEqual(await look(), {
    app: "rgb(15, 18, 32)",
    dialog: "rgb(15, 18, 32)",
    gate: "rgb(15, 18, 32)",
    // The derived call-to-action colour follows the second palette, not the default one.
    play: "rgb(226, 169, 59)",
    focus: "#e8c987",
    overlaysFocus: "#e8c987",
    scenes: { ostrel: "none", bava: "block" },
  });
  // The scene that is not shown runs nothing.
  const running = await page.evaluate(() =>
    document.getAnimations().map((animation) => {
      const target = /** @type {KeyframeEffect} */ (animation.effect).target;
      return target?.closest(".scene-art")?.classList[1] ?? "page";
    }),
  );
  assert.ok(running.includes("scene-bava"), "the second game's scene moves");
  assert.ok(!running.includes("scene-ostrel"), "the first game's scene stands still");
  harness.assertClean(page);
});

test("reduced motion stills the scene, the pulses, the turning icon and the switch's knob", async () => {
  for (const reducedMotion of /** @type {const} */ (["no-preference", "reduce"])) {
    const page = await openSettled({ reducedMotion });
    // The states whose look moves, set as the scripts set them.
    await page.evaluate(() => {
      const byId = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
      byId("games-empty").hidden = false;
      byId("hero-prog").hidden = false;
      byId("hero-prog").className = "prog indet";
      byId("news-fetch").classList.add("is-loading");
    });
    const motion = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(/** @type {Element} */ (document.querySelector(selector)));
      return {
        animations: document.getAnimations().length,
        pulse: style("#games-empty-bar").animationName,
        pulseOpacity: style("#games-empty-bar").opacity,
        indeterminate: style("#hero-prog-fill").animationName,
        turning: style("#news-fetch .icon").animationName,
        knob: style("#set-tray .knob").transitionDuration,
      };
    });
    if (reducedMotion === "reduce") {
      assert.deepEqual(motion, {
        animations: 0,
        pulse: "none",
        pulseOpacity: "0.7",
        indeterminate: "none",
        turning: "none",
        knob: "0s",
      });
    } else {
      assert.ok(motion.animations > 10, `the scene, pulses and icon move (${motion.animations})`);
      assert.equal(motion.pulse, "page-pulse");
      assert.equal(motion.indeterminate, "page-pulse");
      assert.equal(motion.turning, "page-turn");
      assert.equal(motion.knob, "0.15s");
    }
    harness.assertClean(page);
    await page.close();
  }
});

test("at the smallest window the news column is 356 px and the header keeps 168 px free", async () => {
  const page = await openSettled();
  const metrics = await page.evaluate(() => {
    const box = (selector) => /** @type {Element} */ (document.querySelector(selector)).getBoundingClientRect();
    const header = /** @type {Element} */ (document.querySelector("#screen-home .app-header"));
    return {
      frameless: document.getElementById("app")?.classList.contains("frameless"),
      news: box("#news-panel").width,
      headerRoom: getComputedStyle(header).paddingRight,
      toolsEnd: box("#open-settings").right,
      controlsStart: box("#window-controls").left,
      // Whatever a component rule says, `hidden` wins.
      shownHidden: [...document.querySelectorAll("[hidden]")]
        .filter((node) => getComputedStyle(node).display !== "none")
        .map((node) => node.id || node.className.toString()),
    };
  });
  assert.equal(metrics.frameless, true);
  assert.equal(metrics.news, 356);
  assert.equal(metrics.headerRoom, "168px");
  assert.ok(metrics.toolsEnd <= metrics.controlsStart, "the header's tools stop before the window controls");
  assert.deepEqual(metrics.shownHidden, []);
  harness.assertClean(page);
});

test("a paused scene holds each part where it stands and resumes from there", async () => {
  const page = await openSettled({ reducedMotion: "no-preference" });
  const clocks = () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((animation) => /** @type {KeyframeEffect} */ (animation.effect).target?.closest(".scene-art"))
        .map((animation) => ({ state: animation.playState, time: Number(animation.currentTime) })),
    );
  const wait = (ms) => page.waitForTimeout(ms);
  // A pause takes hold at the next animation frame, which a loaded machine can delay well past
  // 100 ms: read the clocks once no pause is pending any more.
  const settled = () =>
    page.waitForFunction(() =>
      document
        .getAnimations()
        .filter((animation) => /** @type {KeyframeEffect} */ (animation.effect).target?.closest(".scene-art"))
        .every((animation) => !animation.pending),
    );
  await page.evaluate(() => document.documentElement.classList.add("scene-paused"));
  await wait(100);
  await settled();
  const held = await clocks();
  assert.ok(held.length > 10);
  assert.ok(held.every((clock) => clock.state === "paused"));
  await wait(300);
  assert.deepEqual(await clocks(), held);
  // A loaded machine can stretch the wait well past 300 ms: a resumed clock has advanced by no more
  // than the time the page saw pass since the resume (one frame's rounding aside).
  const resumedAt = await page.evaluate(() => {
    document.documentElement.classList.remove("scene-paused");
    return performance.now();
  });
  await wait(300);
  // The resume, too, takes hold at an animation frame: read the clocks once each has moved on.
  await page.waitForFunction(
    (heldTimes) =>
      document
        .getAnimations()
        .filter((animation) => /** @type {KeyframeEffect} */ (animation.effect).target?.closest(".scene-art"))
        .every((animation, i) => !animation.pending && Number(animation.currentTime) > heldTimes[i]),
    held.map((clock) => clock.time),
  );
  const resumed = await clocks();
  const passed = (await page.evaluate(() => performance.now())) - resumedAt;
  assert.ok(resumed.every((clock, i) => clock.state === "running" && clock.time > held[i].time));
  assert.ok(
    resumed.every((clock, i) => clock.time - held[i].time <= passed + 50),
    "resumed, not restarted or skipped",
  );
  harness.assertClean(page);
});

test("the game switch moves the selection highlight; labels hold still; reduced motion has none", async () => {
  for (const reducedMotion of /** @type {const} */ (["no-preference", "reduce"])) {
    const page = await openSettled({ reducedMotion });
    // Two game buttons as the selector builds them, then the switch the page runs on a press.
    const timings = await page.evaluate(async () => {
      const select = /** @type {HTMLElement} */ (document.getElementById("game-select"));
      select.hidden = false;
      for (const id of ["ostrel", "bava"]) {
        const button = document.createElement("button");
        button.type = "button";
        button.dataset.game = id;
        button.setAttribute("aria-pressed", String(id === "ostrel"));
        const pill = document.createElement("span");
        pill.className = "sel-pill";
        const label = document.createElement("span");
        label.className = "sel-label";
        label.textContent = id;
        label.style.setProperty("view-transition-name", `game-label-${id}`);
        button.append(pill, label);
        select.append(button);
      }
      const transition = document.startViewTransition(() => {
        for (const button of select.querySelectorAll("button")) {
          button.setAttribute("aria-pressed", String(button.dataset.game === "bava"));
        }
        for (const root of ["app", "overlays"]) /** @type {HTMLElement} */ (document.getElementById(root)).dataset.game = "bava";
      });
      await transition.ready;
      const found = document.getAnimations().map((animation) => {
        const effect = /** @type {KeyframeEffect} */ (animation.effect);
        // A style sheet's timing function is the key frames' easing, not the effect's.
        const easing = effect.getKeyframes()[0]?.easing ?? "linear";
        return `${effect.pseudoElement} ${effect.getComputedTiming().duration} ${easing}`;
      });
      await transition.finished;
      return found.sort();
    });
    if (reducedMotion === "reduce") {
      assert.deepEqual(timings.filter((line) => !line.includes(" 0 ")), [], "nothing of the switch moves");
    } else {
      const curve = "cubic-bezier(0.3, 0.7, 0.2, 1)";
      assert.ok(timings.includes(`::view-transition-group(game-sel-pill) 380 ${curve}`), timings.join("\n"));
      assert.ok(timings.includes("::view-transition-old(root) 380 ease"), timings.join("\n"));
      assert.ok(timings.includes("::view-transition-new(root) 380 ease"), timings.join("\n"));
      const labels = timings.filter((line) => line.includes("game-label-"));
      assert.ok(labels.length > 0 && labels.every((line) => line.includes(" 0 ")), labels.join("\n"));
    }
    harness.assertClean(page);
    await page.close();
  }
});
