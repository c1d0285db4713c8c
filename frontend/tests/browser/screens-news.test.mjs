// The news panel: cards from the cache, the notice, the age line, feed checks and their failures,
// and a game switch while a read is under way.
import { test, before, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness, eventually } from "./support/harness.mjs";
import { ok, fail, hold } from "./support/fake-bridge.mjs";
import { game, coreError } from "./support/records.mjs";
import { attrOf, catalogue, isHidden, newsAnswer, newsItem, textOf, untilText } from "./support/screens.mjs";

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
const nowSec = () => Math.floor(Date.now() / 1000);

test("cards show daemon texts as text, one featured; the notice joins titles", async () => {
  const thisYear = new Date().getFullYear();
  const posts = [
    newsItem("ostrel", {
      title: "<img src=x onerror=alert(1)>",
      summary: "<b>bold</b>",
      image_cache_path: "/cache/a.png",
      published_at: Math.floor(Date.UTC(thisYear - 1, 9, 7, 12) / 1000),
    }),
    newsItem("ostrel", { id: "post-2", title: "Second", kind: "event", link: "", published_at: 0 }),
  ];
  const { page } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("get_news", (args) =>
        ok(args.req.game === "ostrel" ? newsAnswer(posts, nowSec() - 125) : newsAnswer([], 0)),
      );
      b.on("get_important", (args) =>
        ok({ items: args.req.game === "ostrel" ? [newsItem("ostrel", { title: "Maintenance <now>" }), newsItem("ostrel", { id: "p3", title: "B" })] : [] }),
      );
    },
  });
  await page.waitForSelector("#news-list .news-item");
  const cards = await page.evaluate(() =>
    [...document.querySelectorAll("#news-list .news-item")].map((li) => ({
      cls: li.className,
      link: li.querySelector("a.news-link")?.getAttribute("href") ?? null,
      arrow: li.querySelectorAll(".news-ext").length,
      images: li.querySelectorAll("img").length,
      missing: li.querySelector(".img-placeholder .sr-only")?.textContent,
      kind: li.querySelector(".news-kind")?.textContent,
      date: li.querySelector(".news-date")?.textContent,
      title: li.querySelector(".title")?.textContent,
      summary: li.querySelector(".summary")?.textContent ?? null,
    })),
  );
  assert.deepEqual(cards, [
    {
      cls: "news-item featured",
      link: "https://ostrelgames.com/news/1",
      arrow: 1,
      images: 0,
      missing: "Cached image unavailable.",
      kind: "PATCH",
      date: `7 OCT ${thisYear - 1}`,
      title: "<img src=x onerror=alert(1)>",
      summary: "<b>bold</b>",
    },
    { cls: "news-item", link: null, arrow: 0, images: 0, missing: "No image.", kind: "EVENT", date: "", title: "Second", summary: null },
  ]);
  assert.equal(await textOf(page, "important-banner"), "Maintenance <now> · B");
  assert.equal(await isHidden(page, "important-notice"), false);
  assert.equal(await textOf(page, "news-status"), "Last updated: 2m ago.");
  assert.equal(await isHidden(page, "news-all"), false);
  assert.equal(await textOf(page, "news-all-site"), "ostrelgames.com");
  assert.equal(await attrOf(page, "news-fetch", "disabled"), null);

  // Another game's news: the panel empties at the press and its own (empty) cache shows once its
  // read has answered. The empty text is named at the press, before that read: wait for the card.
  await page.click("#game-select button[data-game=bava]");
  assert.equal(await isHidden(page, "important-notice"), true);
  await page.waitForSelector("#news-empty:not([hidden])");
  assert.equal(await textOf(page, "news-empty-text"), "New posts for Bava will show up here.");
  assert.equal(await isHidden(page, "important-notice"), true);
  assert.equal(await textOf(page, "news-status"), "Never updated.");
  harness.assertClean(page);
});

test("a read for a game no longer chosen never shows", async () => {
  const slow = hold();
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, GAMES);
      b.on("get_news", (args) =>
        args.req.game === "ostrel"
          ? slow.answer
          : ok(newsAnswer([newsItem("bava", { title: "Bava post" })], nowSec())),
      );
    },
  });
  await bridge.waitForCalls("get_news");
  await page.waitForSelector("#game-select button[data-game=bava]");
  await page.click("#game-select button[data-game=bava]");
  await page.waitForSelector("#news-list .news-item");
  slow.open(ok(newsAnswer([newsItem("ostrel", { title: "Stale post" })], nowSec())));
  // A settled call's answer is on its way to the page before the test reads the page, and the page
  // takes it in before the read: what a stale answer would paint shows by then.
  await eventually(() => bridge.callsOf("get_news").every((c) => c.settled), 5000, "the stale read");
  const titles = await page.evaluate(() => [...document.querySelectorAll("#news-list .title")].map((t) => t.textContent));
  assert.deepEqual(titles, ["Bava post"]);
  harness.assertClean(page);
});

test("a failed feed check keeps cached posts; without posts the offline card retries the feed", async () => {
  const fetched = hold();
  const { page, bridge } = await harness.open({
    setup: (b) => {
      catalogue(b, [GAMES[0]]);
      b.on("get_news", () => ok(newsAnswer([newsItem("ostrel")], nowSec() - 5)));
      b.on("fetch_news", () => fetched.answer);
    },
  });
  await page.waitForSelector("#news-list .news-item");
  await page.click("#news-fetch");
  await page.waitForFunction(() => document.getElementById("news-fetch")?.classList.contains("is-loading"));
  assert.equal(await attrOf(page, "news-fetch", "aria-busy"), "true");
  assert.equal(await attrOf(page, "news-fetch", "title"), "Checking for new posts…");
  assert.equal(await page.evaluate(() => /** @type {HTMLButtonElement} */ (document.getElementById("news-fetch")).disabled), true);
  fetched.open(fail(coreError("NetworkBlockedByPolicy", { url: "https://news.example/feed", reason: "dns failure" })));
  await untilText(
    page,
    "news-error",
    "Couldn’t check for new posts. Couldn’t reach the game servers. Check your internet connection and try again.",
  );
  assert.equal(await isHidden(page, "news-offline"), true);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#news-list .news-item").length), 1);
  assert.equal(await attrOf(page, "news-fetch", "aria-busy"), "false");

  bridge.on("get_news", () => ok(newsAnswer([], 0)));
  bridge.on("fetch_news", () => fail("the window gave no answer"));
  await page.click("#news-fetch");
  await page.waitForSelector("#news-offline:not([hidden])");
  assert.equal(await isHidden(page, "news-error"), true);
  const before = bridge.callsOf("fetch_news").length;
  await page.click("#news-refresh");
  await bridge.waitForCalls("fetch_news", before + 1);
  harness.assertClean(page);
});

test("no playable game: the panel says news will come and sends nothing", async () => {
  const { page, bridge } = await harness.open({
    setup: (b) => catalogue(b, []),
  });
  await untilText(page, "news-empty-text", "News will show up here once a game is out.");
  assert.equal(await isHidden(page, "news-empty-fetch"), true);
  assert.equal(await page.evaluate(() => /** @type {HTMLButtonElement} */ (document.getElementById("news-fetch")).disabled), true);
  assert.equal(bridge.callsOf("get_news").length, 0);
  assert.equal(await textOf(page, "games-empty-title"), "No games yet");
  assert.equal(
    await textOf(page, "games-empty-text"),
    "No games are available yet. They will show up here as soon as they are released.",
  );
  assert.equal(await isHidden(page, "header-rule"), true);
  assert.equal(await attrOf(page, "site-link", "href"), "https://ostrelgames.com/");
  harness.assertClean(page);
});
