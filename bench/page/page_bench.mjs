// The page in chromium, on demand (not a test): renderer task time on an idle home screen with its
// scene moving against the same with "scene-paused", and 10,000 DownloadProgress events through
// the event feed and the play stage against as many plain log-row appends. Prints the figures and
// their ratios.
//
//   PAGE_SITE_DIR=<build>/desktop-app/page/site \
//   PAGE_RECORDS_EXE=<build>/desktop-app/page_records node bench/page/page_bench.mjs
import { startHarness, eventually } from "../../frontend/tests/browser/support/harness.mjs";
import { ok, hold } from "../../frontend/tests/browser/support/fake-bridge.mjs";
import { game, launchAnswer } from "../../frontend/tests/browser/support/records.mjs";
import { catalogue, installed } from "../../frontend/tests/browser/support/screens.mjs";

const IDLE_MS = 3000;
const EVENTS = 10000;

/** Renderer task time (seconds) spent while `ms` pass. */
async function taskTime(cdp, ms) {
  const read = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const start = await read();
  await new Promise((resolve) => setTimeout(resolve, ms));
  return (await read()) - start;
}

const harness = await startHarness();
try {
  // Idle home, scene moving and paused.
  const idle = await harness.open({
    setup: (b) => catalogue(b, [game("ostrel", "Ostrel")]),
  });
  await idle.page.waitForSelector("#hero-play:not([hidden])");
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const cdp = await idle.page.context().newCDPSession(idle.page);
  await cdp.send("Performance.enable");
  const moving = await taskTime(cdp, IDLE_MS);
  await idle.page.evaluate(() => document.documentElement.classList.add("scene-paused"));
  await new Promise((resolve) => setTimeout(resolve, 300));
  const paused = await taskTime(cdp, IDLE_MS);
  console.log(`idle home, ${IDLE_MS} ms: scene moving ${(moving * 1000).toFixed(1)} ms of renderer tasks, ` +
    `scene-paused ${(paused * 1000).toFixed(1)} ms; ratio ${(moving / Math.max(paused, 1e-6)).toFixed(1)}`);
  await idle.page.close();

  // 10,000 progress events through the feed and the stage, against plain log rows.
  const install = hold();
  const busy = await harness.open({
    setup: (b) => {
      catalogue(b, [game("ostrel", "Ostrel")], (g, c) => installed(g, c, { has_update: true, candidate_version: "13" }));
      b.on("install_update", () => install.answer);
      b.on("launch", () => ok(launchAnswer("ostrel", "stable")));
    },
  });
  await busy.page.waitForSelector("#hero-play:not([hidden])");
  await busy.page.click("#hero-play");
  const [call] = await busy.bridge.waitForCalls("install_update");
  const operationId = call.args.req.operation_id;
  const first = await harness.records.event({
    epoch: "epoch-1",
    sequence: 1,
    event: {
      type: "DownloadProgress",
      data: { operation_id: operationId, game: "ostrel", channel: "stable", bytes_downloaded: 0,
              total_bytes: EVENTS * 1000, percent: 0, overall_bytes_downloaded: 0, overall_total_bytes: EVENTS * 1000 },
    },
  });
  await eventually(async () => busy.page.evaluate(() => !document.getElementById("hero-prog")?.hidden));
  const timed = await busy.page.evaluate(
    async ([envelope, count]) => {
      const sink = /** @type {any} */ (globalThis)[Symbol.for("ostrel.shell.event-sink")];
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      await frame();
      let start = performance.now();
      for (let i = 1; i <= count; i += 1) {
        const data = { ...envelope.event.data, bytes_downloaded: i * 1000, overall_bytes_downloaded: i * 1000, percent: (i / count) * 100 };
        sink("core-event", { ...envelope, sequence: i, event: { ...envelope.event, data } });
      }
      await frame();
      const events = performance.now() - start;
      const log = document.createElement("div");
      document.body.append(log);
      await frame();
      start = performance.now();
      for (let i = 1; i <= count; i += 1) {
        const row = document.createElement("div");
        row.textContent = `12:00:00 #${i} DownloadProgress percent=${(i / count) * 100}`;
        log.append(row);
      }
      await frame();
      const rows = performance.now() - start;
      log.remove();
      return { events, rows, pct: document.getElementById("hero-prog-pct")?.textContent };
    },
    [first, EVENTS],
  );
  console.log(`${EVENTS} DownloadProgress events through feed and stage: ${timed.events.toFixed(1)} ms ` +
    `(stage shows ${timed.pct}); ${EVENTS} plain log-row appends: ${timed.rows.toFixed(1)} ms; ` +
    `ratio ${(timed.events / Math.max(timed.rows, 1e-6)).toFixed(1)}`);
  install.open(ok({}));
  await busy.page.close();
} finally {
  await harness.close();
}
