// The download progress view and its texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  createProgressTracker,
  formatBytes,
  formatProgressDetail,
  formatSpeed,
  formatTimeLeft,
} from "../../app.js";

const overall = (done, total) => ({ overall_bytes_downloaded: done, overall_total_bytes: total });
const perFile = (done, total) => ({ bytes_downloaded: done, total_bytes: total });

test("overall figures: a bar that never goes back while the total stands", () => {
  const tracker = createProgressTracker();
  const percents = [overall(0, 100), overall(50, 100), overall(99.5, 100)].map(
    (data, i) => tracker.update(data, i * 1000).percent,
  );
  assert.deepEqual(percents, [0, 50, 99]);
  const done = tracker.update(overall(100, 100), 3000);
  assert.equal(done.percent, 100);
  assert.equal(done.complete, true);
  assert.equal(done.secondsLeft, null);

  const late = createProgressTracker();
  late.update(overall(60, 100), 0);
  const view = late.update(overall(40, 100), 10);
  assert.equal(view.bytesDone, 60);
  assert.equal(view.percent, 60);

  const replaced = createProgressTracker();
  replaced.update(overall(90, 100), 0);
  assert.equal(replaced.update(overall(90, 300), 10).percent, 30);

  const empty = createProgressTracker().update(overall(0, 0), 0);
  assert.equal(empty.percent, 100);
  assert.equal(empty.complete, true);
});

test("per-file figures bank finished files and give no total", () => {
  const tracker = createProgressTracker();
  tracker.update(perFile(50, 100), 0);
  tracker.update(perFile(100, 100), 100);
  tracker.update(perFile(30, 200), 200);
  const view = tracker.update(perFile(10, 50), 300);
  assert.equal(view.bytesDone, 140);
  assert.equal(view.bytesTotal, null);
  assert.equal(view.percent, null);
  assert.equal(view.complete, false);
});

test("percent-only events are taken at face value, never lowering the bar", () => {
  const tracker = createProgressTracker();
  tracker.update({ percent: 50 }, 0);
  assert.equal(tracker.update({ percent: 42.7 }, 1).percent, 50);
  assert.equal(tracker.update({ percent: 250 }, 2).percent, 100);
  for (const junk of [null, "x", 5, { percent: "60" }, { percent: -3 }, { overall_bytes_downloaded: 5 }]) {
    assert.equal(tracker.update(junk, 3).percent, 100);
  }
});

test("speed comes from a window of samples at least minSpanMs long", () => {
  const tracker = createProgressTracker();
  tracker.update(overall(0, 10000), 0);
  assert.equal(tracker.update(overall(300, 10000), 300).speedBps, null);
  const view = tracker.update(overall(1000, 10000), 500);
  assert.equal(view.speedBps, 2000);
  assert.equal(view.secondsLeft, 4.5);
  // Samples older than the window fall away: the speed follows the recent rate.
  const windowed = createProgressTracker({ windowMs: 1000, minSpanMs: 100 });
  windowed.update(overall(0, 1e6), 0);
  windowed.update(overall(100000, 1e6), 1000);
  windowed.update(overall(100000, 1e6), 2000);
  assert.equal(windowed.update(overall(100000, 1e6), 3000).speedBps, 0);
  assert.equal(windowed.view().secondsLeft, null);
});

test("unit texts", () => {
  const bytes = [
    [0, "0 B"],
    [-5, "0 B"],
    [NaN, "0 B"],
    [1023, "1023 B"],
    [1536, "2 KB"],
    [1048576, "1.0 MB"],
    [104857600, "100 MB"],
    [1.5 * 1024 ** 3, "1.5 GB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ];
  for (const [value, text] of bytes) assert.equal(formatBytes(value), text, String(value));
  assert.equal(formatSpeed(0), "");
  assert.equal(formatSpeed(2048), "2 KB/s");
  const times = [
    [4.9, "almost done"],
    [5, "about 5 sec left"],
    [6, "about 10 sec left"],
    [90, "about 2 min left"],
    [3600, "about 1 h left"],
    [5400, "about 1 h 30 min left"],
    [-1, ""],
    [Infinity, ""],
  ];
  for (const [value, text] of times) assert.equal(formatTimeLeft(value), text, String(value));
});

test("the detail line", () => {
  const complete = { bytesDone: 100, bytesTotal: 100, percent: 100, speedBps: 50, secondsLeft: null, complete: true };
  assert.equal(formatProgressDetail(complete), "100 B of 100 B");
  const quiet = { bytesDone: 0, bytesTotal: null, percent: null, speedBps: null, secondsLeft: null, complete: false };
  assert.equal(formatProgressDetail(quiet), "");
  const running = { bytesDone: 1048576, bytesTotal: 2097152, percent: 50, speedBps: 2048, secondsLeft: 90, complete: false };
  assert.equal(formatProgressDetail(running), "1.0 MB of 2.0 MB · 2 KB/s · about 2 min left");
  assert.equal(formatProgressDetail({ ...quiet, bytesDone: 2048 }), "2 KB downloaded");
  assert.equal(formatProgressDetail(null), "");
});
