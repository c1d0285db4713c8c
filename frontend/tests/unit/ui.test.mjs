// The page wiring's pure texts and its limits.

import { test } from "node:test";
import assert from "node:assert/strict";

import {
  EVENT_LOG_LIMIT,
  RUNNING_POLL_MS,
  SLOW_START_HINT_MS,
  channelLabel,
  displayName,
  formatNewsAge,
} from "../../ui.js";

test("the page's limits and periods", () => {
  assert.equal(EVENT_LOG_LIMIT, 1000);
  assert.equal(SLOW_START_HINT_MS, 8000);
  assert.equal(RUNNING_POLL_MS, 5000);
});

test("formatNewsAge words the age of the cache in whole units", () => {
  const now = 1_700_000_000_000;
  const nowSec = now / 1000;
  /** @type {[unknown, string][]} */
  const cases = [
    [0, "Never updated."],
    [-5, "Never updated."],
    ["1699999999", "Never updated."],
    [Number.NaN, "Never updated."],
    [Number.POSITIVE_INFINITY, "Never updated."],
    [undefined, "Never updated."],
    [nowSec, "Last updated: 0s ago."],
    [nowSec - 59, "Last updated: 59s ago."],
    [nowSec - 59.9, "Last updated: 1m ago."],
    [nowSec - 60, "Last updated: 1m ago."],
    [nowSec - 3599, "Last updated: 59m ago."],
    [nowSec - 3600, "Last updated: 1h ago."],
    [nowSec - 86399, "Last updated: 23h ago."],
    [nowSec - 86400, "Last updated: 1d ago."],
    [nowSec - 86400 * 40, "Last updated: 40d ago."],
    [nowSec + 500, "Last updated: 0s ago."],
  ];
  for (const [stamp, want] of cases) {
    assert.equal(formatNewsAge(stamp, now), want, `timestamp ${String(stamp)}`);
  }
});

test("formatNewsAge drops the fractions of both times before subtracting", () => {
  // 10.9 s after a stamp of x.5 s: whole seconds 110 - 100 = 10.
  assert.equal(formatNewsAge(100.5, 110_900), "Last updated: 10s ago.");
});

test("formatNewsAge defaults to the current time", () => {
  assert.equal(formatNewsAge(Date.now() / 1000 - 120), "Last updated: 2m ago.");
});

test("displayName keeps a real name and makes one from the id otherwise", () => {
  /** @type {[unknown, string][]} */
  const cases = [
    [{ id: "ostrel", name: "ostrel" }, "Ostrel"],
    [{ id: "ostrel", name: "Ostrel Online" }, "Ostrel Online"],
    [{ id: "ostrel", name: "   " }, "Ostrel"],
    [{ id: "ostrel" }, "Ostrel"],
    [{ id: "bava-realms", name: 7 }, "Bava Realms"],
    [{ id: "--bava__realms  of-old" }, "Bava Realms Of Old"],
    [{ id: 42 }, ""],
    [{ id: 42, name: "Named" }, "Named"],
    [null, ""],
    ["ostrel", ""],
    [{ id: "<b>x</b>", name: "<b>x</b>" }, "<b>x</b>"],
  ];
  for (const [game, want] of cases) {
    assert.equal(displayName(game), want, JSON.stringify(game));
  }
});

test("channelLabel upper-cases the first character only", () => {
  /** @type {[unknown, string][]} */
  const cases = [
    ["live", "Live"],
    ["beta", "Beta"],
    ["PTR-two", "PTR-two"],
    ["", ""],
    [undefined, ""],
    [null, ""],
    [3, "3"],
  ];
  for (const [channel, want] of cases) {
    assert.equal(channelLabel(channel), want, String(channel));
  }
});
