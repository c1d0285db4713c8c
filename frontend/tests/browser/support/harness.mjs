// The browser tests' harness: the assembled page (PAGE_SITE_DIR) served from 127.0.0.1 with the
// window's content security policy as a header, Debian's chromium driven headless by
// playwright-core (one browser per test file, 1024 × 720, a fresh profile), and a fake bridge per
// page (fake-bridge.mjs) whose records come from the `page_records` writer (PAGE_RECORDS_EXE).
// Screenshots go to PAGE_ARTIFACT_DIR.
//
//   const harness = await startHarness();        // in `before`
//   const { page, bridge } = await harness.open({ setup: (bridge) => bridge.on(...) });
//   ...
//   harness.assertClean(page);                   // no request outside the page, no console error
//   await harness.closePages();                  // in `afterEach`
//   await harness.close();                       // in `after`
//
// Pages open with reduced motion unless a test asks for motion: the stage's scene moves without
// end, and headless chromium composites it in software at about a core, in processes it runs at a
// raised priority. On a loaded machine that starves the page's own scripts and the test's bridge,
// so every wait of a screen test would stretch with the load; tests of motion ask for it. A test's
// pages close when it ends, so that no earlier page of the file moves or polls beside it.
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, extname, relative } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { FakeBridge } from "./fake-bridge.mjs";
import { RecordWriter } from "./records.mjs";

const CHROMIUM = "/usr/bin/chromium";
const VIEWPORT = { width: 1024, height: 720 };
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * The keys of the window's asset table, the only paths the page may ask for: the files of the
 * assembled page, which the build makes from the table's own list.
 * @param {string} dir
 * @returns {string[]}
 */
function pageKeys(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => `/${relative(dir, join(entry.parentPath ?? entry.path, entry.name))}`)
    .sort();
}

// A document of the harness's own, for tests of the page's modules without its wiring: it loads
// nothing, and the test imports the modules it needs.
const BLANK_PATH = "/__harness__/blank.html";
const BLANK_DOCUMENT = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>modules</title></head><body></body></html>';

const CONTENT_TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".txt": "text/plain",
};

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return value;
}

export async function startHarness() {
  const siteDir = required("PAGE_SITE_DIR");
  const PAGE_KEYS = pageKeys(siteDir);
  const artifactDir = process.env.PAGE_ARTIFACT_DIR ?? join(tmpdir(), "page-artifacts");
  mkdirSync(artifactDir, { recursive: true });
  const records = new RecordWriter(required("PAGE_RECORDS_EXE"));
  const policy = await records.policy();

  // Like the window's resolver: a path with no file of its own gets the page itself.
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    if (path === BLANK_PATH) {
      response.writeHead(200, { "content-type": "text/html", "content-security-policy": policy });
      response.end(BLANK_DOCUMENT);
      return;
    }
    const key = PAGE_KEYS.includes(path) ? path : "/index.html";
    const type = CONTENT_TYPES[extname(key)] ?? "application/octet-stream";
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type === "text/html") headers["content-security-policy"] = policy;
    response.writeHead(200, headers);
    response.end(readFileSync(join(siteDir, key)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(undefined)));
  const address = server.address();
  const origin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;

  const profile = mkdtempSync(join(tmpdir(), "page-browser-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: VIEWPORT,
  });

  /** @type {WeakMap<object, {requests: string[], problems: string[]}>} */
  const watched = new WeakMap();
  /** @type {Set<import("playwright-core").Page>} */
  const openPages = new Set();

  return {
    origin,
    records,
    artifactDir,

    /**
     * Opens a new tab on the page (or, with `modules: true`, on a blank document for tests of the
     * page's modules) with a fresh fake bridge; `setup` steers the bridge before the page loads.
     * Motion is reduced unless `reducedMotion` says "no-preference".
     * @param {{setup?: (bridge: FakeBridge) => any, modules?: boolean, colorScheme?: "light" | "dark",
     *          reducedMotion?: "reduce" | "no-preference"}} [options]
     */
    async open(options = {}) {
      const page = await context.newPage();
      openPages.add(page);
      page.on("close", () => openPages.delete(page));
      await page.emulateMedia({
        colorScheme: options.colorScheme ?? null,
        reducedMotion: options.reducedMotion ?? "reduce",
      });
      const seen = { requests: /** @type {string[]} */ ([]), problems: /** @type {string[]} */ ([]) };
      watched.set(page, seen);
      page.on("request", (request) => seen.requests.push(request.url()));
      page.on("console", (message) => {
        if (message.type() === "error") seen.problems.push(`console error: ${message.text()}`);
      });
      page.on("pageerror", (error) => seen.problems.push(`page error: ${error.message}`));
      await page.addInitScript(() => {
        document.addEventListener("securitypolicyviolation", (event) => {
          console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
        });
      });
      const bridge = new FakeBridge(records, page);
      await bridge.install();
      if (options.setup) await options.setup(bridge);
      await page.goto(origin + (options.modules ? BLANK_PATH : "/index.html"));
      return { page, bridge };
    },

    /** No request outside the page's files and no console error, page error or policy violation. */
    assertClean(page, { allowProblems = [] } = {}) {
      const seen = watched.get(page);
      assert.ok(seen, "a page opened by the harness");
      const outside = seen.requests.filter((url) => {
        if (!url.startsWith(`${origin}/`)) return !url.startsWith("data:");
        const path = new URL(url).pathname;
        return !PAGE_KEYS.includes(path) && path !== BLANK_PATH;
      });
      assert.deepEqual(outside, [], "requests outside the page's files");
      const problems = seen.problems.filter((p) => !allowProblems.some((allowed) => p.includes(allowed)));
      assert.deepEqual(problems, [], "console errors, page errors or policy violations");
    },

    /** Closes every page still open. */
    async closePages() {
      await Promise.all([...openPages].map((page) => page.close()));
    },

    /** Saves a screenshot as an artefact; returns its path. */
    async screenshot(page, name) {
      const path = join(artifactDir, `${name}.png`);
      await page.screenshot({ path });
      return path;
    },

    async close() {
      await context.close().catch(() => {});
      await new Promise((resolve) => server.close(() => resolve(undefined)));
      records.close();
      if (existsSync(profile)) rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Polls `check` until it returns a truthy value (or fails after `ms`). */
export async function eventually(check, ms = 15000, what = "condition") {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
