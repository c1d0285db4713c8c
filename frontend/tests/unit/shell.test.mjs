// The command gateway and update-and-play: what is sent, with which ids, and what a failure
// leaves for the next press.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  SHELL_COMMANDS,
  availableChannels,
  channelState,
  createShell,
  makeSessionId,
  updateKey,
} from "../../app.js";
import {
  checkAnswer,
  conflict,
  deferred,
  fakeListen,
  ipcError,
  launched,
  scriptedDaemon,
  settle,
} from "./support.mjs";

const HEX16 = /^[0-9a-f]{16}$/;
const game = "ostrel";
const channel = "stable";

test("the gate refuses names outside the inventory before anything is sent", async () => {
  assert.equal(SHELL_COMMANDS.length, 19);
  assert.throws(() => createShell({}), { message: "createShell requires an invoke function" });
  assert.throws(() => createShell(), { message: "createShell requires an invoke function" });
  const daemon = scriptedDaemon();
  const shell = createShell({ invoke: daemon.invoke, sessionId: "abc123" });
  // Every wrapper goes through the gate; the only way to name another command is a wrapper's.
  assert.deepEqual(Object.keys(shell), [
    "refreshGames", "checkUpdates", "refreshAllUpdates", "checkOne", "play", "launchNow",
    "refreshInstances", "stopInstance", "focusInstance", "fetchNews", "refreshNews",
    "refreshImportant", "loadSettings", "saveSettings", "verifyFiles", "dryRunMigration",
    "checkSelfUpdate", "applySelfUpdate", "activeInstallId", "cancelActiveInstall",
    "snapshotState", "subscribeSince", "startEventLog", "routeEvent", "formatCoreError",
  ]);
});

test("session ids and operation ids", async () => {
  const daemon = scriptedDaemon({
    check_updates: () => checkAnswer(game, channel, null),
    launch: () => launched(),
  });
  await createShell({ invoke: daemon.invoke, sessionId: "abc123" }).play({ game, channel });
  assert.equal(daemon.of("launch")[0].args.req.operation_id, "launch-abc123-2");

  for (const rejected of ["ABC", "a".repeat(33), "ab-c", 12, null, undefined]) {
    const other = scriptedDaemon({ apply_self_update: () => ({ state: "applying", restart_required: true }) });
    await createShell({ invoke: other.invoke, sessionId: rejected }).applySelfUpdate();
    const id = other.of("apply_self_update")[0].args.req.operation_id;
    assert.match(id, /^selfupdate-[0-9a-f]{16}-1$/, String(rejected));
  }
  const sources = [
    { randomUUID: () => "0123ABCD-4567-89ef-0123-456789abcdef" },
    { randomUUID: () => { throw new Error("no"); } },
    { getRandomValues: (/** @type {Uint8Array} */ bytes) => bytes.fill(10) },
    {},
    undefined,
  ];
  assert.equal(makeSessionId(sources[0]), "0123abcd456789ef");
  assert.equal(makeSessionId(sources[2]), "0a0a0a0a0a0a0a0a");
  for (const source of sources) assert.match(makeSessionId(source), HEX16);
});

test("each wrapper sends its command's argument object", async () => {
  const answer = { ok: true };
  const daemon = scriptedDaemon(Object.fromEntries(SHELL_COMMANDS.map((name) => [name, () => answer])));
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  assert.deepEqual(await shell.refreshGames(), []);
  assert.deepEqual(await shell.refreshInstances(), []);
  await shell.checkUpdates(game, channel);
  await shell.stopInstance("inst-1");
  await shell.stopInstance("inst-1", true);
  await shell.focusInstance("inst-1");
  await shell.fetchNews(game);
  await shell.refreshNews(null);
  await shell.refreshImportant(game);
  await shell.loadSettings();
  await shell.saveSettings({ tray_on_close: false, download_bandwidth_limit_kbps: 0 });
  await shell.verifyFiles(game, channel);
  await shell.dryRunMigration({ source_home: "" });
  await shell.dryRunMigration();
  await shell.dryRunMigration({ source_home: "/old/home" });
  await shell.checkSelfUpdate();
  await shell.applySelfUpdate();
  await shell.applySelfUpdate();
  await shell.snapshotState();
  await shell.subscribeSince(4, "E1");
  const migration = (home) => ({ req: { source_home: home, source: null, source_kind: null, dry_run: true, manifest_fixture: null } });
  assert.deepEqual(
    daemon.calls.map((c) => [c.name, c.args, c.argc]),
    [
      ["list_games", undefined, 1],
      ["list_instances", { req: { game: null } }, 2],
      ["check_updates", { req: { game, channel } }, 2],
      ["stop_instance", { req: { instance_id: "inst-1", force: false } }, 2],
      ["stop_instance", { req: { instance_id: "inst-1", force: true } }, 2],
      ["focus_instance", { req: { instance_id: "inst-1" } }, 2],
      ["fetch_news", { req: { game } }, 2],
      ["get_news", { req: { game: null, limit: 10 } }, 2],
      ["get_important", { req: { game } }, 2],
      ["get_settings", undefined, 1],
      ["set_settings", { req: { tray_on_close: false, download_bandwidth_limit_kbps: 0 } }, 2],
      ["verify_files", { req: { game, channel } }, 2],
      ["migrate_existing", migration(null), 2],
      ["migrate_existing", migration(null), 2],
      ["migrate_existing", migration("/old/home"), 2],
      ["self_update_check", { req: {} }, 2],
      ["apply_self_update", { req: { operation_id: "selfupdate-s-1" } }, 2],
      ["apply_self_update", { req: { operation_id: "selfupdate-s-2" } }, 2],
      ["snapshot", undefined, 1],
      ["subscribe_since", { since: 4, epoch: "E1" }, 2],
    ],
  );
  daemon.responders.list_games = () => ({ games: [{ id: game, name: "Ostrel", channels: [channel] }] });
  assert.equal((await shell.refreshGames()).length, 1);
  daemon.responders.verify_files = () => Promise.reject("Command verify_files not found");
  await assert.rejects(shell.verifyFiles(game, channel), (e) => e === "Command verify_files not found");
});

test("play without an update launches unpinned; with one it installs, waits and pins", async () => {
  const stages = [];
  const daemon = scriptedDaemon({
    check_updates: () => checkAnswer(game, channel, null),
    launch: () => launched(),
  });
  const shell = createShell({ invoke: daemon.invoke, sessionId: "abc123" });
  assert.deepEqual(await shell.play({ game, channel, onStage: (s) => stages.push(s) }), launched());
  assert.deepEqual(stages, ["checking", "starting"]);
  assert.deepEqual(daemon.of("launch")[0].args.req, {
    game, channel, profile: "default", extra_args: [], operation_id: "launch-abc123-2",
    expected_version: null, expected_generation: null,
  });

  // The UpdateInstalled event reaches the shell before the install's answer; generations decide
  // as the event, then the answer, then nothing.
  for (const [eventGeneration, answerGeneration, sent] of [[7, 6, 7], [undefined, 6, 6], [undefined, undefined, null]]) {
    const flow = scriptedDaemon({
      check_updates: () => checkAnswer(game, channel, "12"),
      install_update: ({ req }) => {
        const data = { operation_id: req.operation_id, game, channel, version: "12" };
        if (eventGeneration !== undefined) data.generation = eventGeneration;
        shellUnderTest.routeEvent({ epoch: "E", sequence: 1, event: { type: "UpdateInstalled", data } });
        return answerGeneration === undefined ? { installed: "sha256:aa" } : { installed: "sha256:aa", generation: answerGeneration };
      },
      launch: () => launched(),
    });
    const shellUnderTest = createShell({ invoke: flow.invoke, sessionId: "s" });
    const flowStages = [];
    await shellUnderTest.play({ game, channel, onStage: (s) => { flowStages.push(s); throw new Error("page bug"); } });
    assert.deepEqual(flowStages, ["checking", "downloading", "starting"]);
    assert.deepEqual(flow.of("install_update")[0].args.req, { game, channel, version: "12", operation_id: "install-s-1" });
    const req = flow.of("launch")[0].args.req;
    assert.equal(req.expected_version, "sha256:aa");
    assert.equal(req.expected_generation, sent);
  }
});

test("two presses join one flow; progress reaches the waiting install", async () => {
  const install = deferred();
  const daemon = scriptedDaemon({
    check_updates: () => checkAnswer(game, channel, "3"),
    install_update: () => install.promise,
    launch: () => launched(),
  });
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  const progress = [];
  const first = shell.play({ game, channel, onProgress: (type, data) => progress.push([type, data.percent]) });
  const second = shell.play({ game, channel });
  assert.equal(first, second);
  await settle();
  assert.equal(shell.activeInstallId(game, channel), "install-s-1");
  const data = { operation_id: "install-s-1", game, channel, bytes_downloaded: 1, total_bytes: 2, percent: 50 };
  assert.equal(shell.routeEvent({ epoch: "E", sequence: 2, event: { type: "DownloadProgress", data } }), true);
  install.resolve({});
  await settle();
  // The answer is in, the event not yet: the flow is still in its install leg.
  assert.equal(shell.activeInstallId(game, channel), "install-s-1");
  shell.routeEvent({ epoch: "E", sequence: 3, event: { type: "UpdateInstalled", data: { operation_id: "install-s-1", game, channel, version: "3" } } });
  const [a, b] = await Promise.all([first, second]);
  assert.equal(a, b);
  assert.deepEqual(daemon.names(), ["check_updates", "install_update", "launch"]);
  assert.deepEqual(progress, [["DownloadProgress", 50]]);
  // Nothing was installed under a digest: unpinned, and no pin is remembered.
  assert.equal(daemon.of("launch")[0].args.req.expected_version, null);
  daemon.responders.check_updates = () => checkAnswer(game, channel, null);
  await shell.play({ game, channel });
  assert.equal(daemon.of("launch")[1].args.req.expected_version, null);
  assert.equal(shell.activeInstallId(game, channel), null);
});

test("an uncertain failure resumes with the same ids; a definitive one starts afresh", async () => {
  // The launch is lost: the next press sends the same launch, with its pins, and nothing else.
  let launchFails = true;
  const daemon = scriptedDaemon({
    check_updates: () => checkAnswer(game, channel, "5"),
    install_update: ({ req }) => {
      shell.routeEvent({ epoch: "E", sequence: 1, event: { type: "UpdateInstalled", data: { operation_id: req.operation_id, game, channel, version: "5", generation: 2 } } });
      return { installed: "sha256:bb" };
    },
    launch: () => {
      if (launchFails) throw ipcError;
      return launched();
    },
  });
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  await assert.rejects(shell.play({ game, channel }), (e) => e === ipcError);
  launchFails = false;
  const stages = [];
  await shell.play({ game, channel, onStage: (s) => stages.push(s) });
  assert.deepEqual(stages, ["starting"]);
  assert.deepEqual(daemon.names(), ["check_updates", "install_update", "launch", "launch"]);
  assert.deepEqual(daemon.of("launch")[1].args.req, daemon.of("launch")[0].args.req);
  assert.equal(daemon.of("launch")[1].args.req.expected_generation, 2);

  // The install is lost: the same install again, without a check; then refused: new ids.
  const lost = scriptedDaemon({
    check_updates: () => checkAnswer(game, channel, "8"),
    install_update: () => { throw ipcError; },
    launch: () => launched(),
  });
  const retrying = createShell({ invoke: lost.invoke, sessionId: "t" });
  await assert.rejects(retrying.play({ game, channel }));
  assert.equal(retrying.activeInstallId(game, channel), null);
  await assert.rejects(retrying.play({ game, channel }));
  assert.deepEqual(lost.names(), ["check_updates", "install_update", "install_update"]);
  assert.deepEqual(lost.of("install_update")[1].args, lost.of("install_update")[0].args);
  lost.responders.install_update = () => { throw conflict; };
  await assert.rejects(retrying.play({ game, channel }), (e) => e === conflict);
  const stagesAfter = [];
  lost.responders.install_update = ({ req }) => {
    retrying.routeEvent({ epoch: "E", sequence: 9, event: { type: "UpdateInstalled", data: { operation_id: req.operation_id, game, channel, version: "8" } } });
    return {};
  };
  await retrying.play({ game, channel, onStage: (s) => stagesAfter.push(s) });
  assert.deepEqual(stagesAfter, ["checking", "downloading", "starting"]);
  assert.equal(lost.of("install_update")[3].args.req.operation_id, "install-t-3");
  // The refused install's waiter is gone with its record.
  assert.equal(retrying.routeEvent({ epoch: "E", sequence: 10, event: { type: "DownloadProgress", data: { operation_id: "install-t-1" } } }), false);

  // A failed check is uncertain only when the transport failed.
  const checks = scriptedDaemon({ check_updates: () => { throw ipcError; }, launch: () => launched() });
  const checking = createShell({ invoke: checks.invoke, sessionId: "u" });
  await assert.rejects(checking.play({ game, channel }));
  checks.responders.check_updates = () => checkAnswer(game, channel, null);
  await checking.play({ game, channel });
  assert.equal(checks.of("launch")[0].args.req.operation_id, "launch-u-2");
});

test("a pin the daemon refuses with Conflict is forgotten", async () => {
  let refuse = false;
  const daemon = scriptedDaemon({
    check_updates: () => checkAnswer(game, channel, "5"),
    install_update: ({ req }) => {
      shell.routeEvent({ epoch: "E", sequence: 1, event: { type: "UpdateInstalled", data: { operation_id: req.operation_id, game, channel, version: "5" } } });
      return { installed: "sha256:cc", generation: 4 };
    },
    launch: () => {
      if (refuse) throw conflict;
      return launched();
    },
  });
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  await shell.play({ game, channel });
  daemon.responders.check_updates = () => checkAnswer(game, channel, null);
  await shell.play({ game, channel });
  assert.deepEqual(
    [daemon.of("launch")[1].args.req.expected_version, daemon.of("launch")[1].args.req.expected_generation],
    ["sha256:cc", null],
  );
  await shell.launchNow({ game, channel, slot: "extra-1" });
  assert.equal(daemon.of("launch")[2].args.req.expected_version, "sha256:cc");
  refuse = true;
  await assert.rejects(shell.play({ game, channel }), (e) => e === conflict);
  refuse = false;
  await shell.play({ game, channel });
  await shell.launchNow({ game, channel, slot: "extra-2" });
  assert.equal(daemon.of("launch")[4].args.req.expected_version, null);
  assert.equal(daemon.of("launch")[5].args.req.expected_version, null);
});

test("an install whose event never comes stops waiting at the feed's next re-pairing", async () => {
  const feed = fakeListen();
  const install = deferred();
  const snapshot = { epoch: "E1", cursor: 0, games: [], instances: [] };
  const daemon = scriptedDaemon({
    snapshot: () => snapshot,
    subscribe_since: ({ since, epoch }) => ({ subscribed: true, epoch, cursor: since, snapshot: null }),
    check_updates: () => checkAnswer(game, channel, "9"),
    install_update: () => install.promise,
    launch: () => launched(),
  });
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  const lines = [];
  shell.startEventLog({ listen: feed.listen, onLine: (line) => lines.push(line) });
  while (!lines.some((line) => line.startsWith("subscribed:"))) await settle();
  const flow = shell.play({ game, channel });
  await settle();
  install.resolve({ installed: "sha256:dd", generation: 3 });
  await settle();
  assert.equal(daemon.of("launch").length, 0, "still waiting for UpdateInstalled");
  feed.emit("core-snapshot", { epoch: "E2", cursor: 40 });
  await flow;
  assert.deepEqual(
    [daemon.of("launch")[0].args.req.expected_version, daemon.of("launch")[0].args.req.expected_generation],
    ["sha256:dd", 3],
  );

  // A re-pairing while the install was under way ends the wait as soon as the answer is in.
  const second = deferred();
  daemon.responders.install_update = () => second.promise;
  const again = shell.play({ game, channel });
  await settle();
  feed.emit("core-snapshot", { epoch: "E2", cursor: 41 });
  second.resolve({ installed: "sha256:ee" });
  await again;
  assert.equal(daemon.of("launch")[1].args.req.expected_version, "sha256:ee");
});

test("cancel sends nothing outside the install leg", async () => {
  const check = deferred();
  const install = deferred();
  const daemon = scriptedDaemon({
    check_updates: () => check.promise,
    install_update: () => install.promise,
    cancel_operation: ({ req }) => ({ cancelled: true, operation_id: req.operation_id, message: "", committed: null }),
  });
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  const flow = shell.play({ game, channel });
  assert.equal(await shell.cancelActiveInstall(game, channel), null);
  check.resolve(checkAnswer(game, channel, "2"));
  await settle();
  const answer = await shell.cancelActiveInstall(game, channel);
  assert.equal(answer.operation_id, "install-s-1");
  install.reject({ error: "Cancelled", details: { operation_id: "install-s-1" } });
  await assert.rejects(flow);
  assert.equal(shell.activeInstallId(game, channel), null);
  assert.deepEqual(daemon.names(), ["check_updates", "install_update", "cancel_operation"]);
});

test("routing takes only the events of a waiting install", () => {
  const shell = createShell({ invoke: scriptedDaemon().invoke });
  for (const envelope of [null, {}, { event: "x" }, { event: { type: "DownloadProgress", data: { operation_id: 5 } } }, { event: { type: "DownloadProgress", data: { operation_id: "install-nobody-1" } } }]) {
    assert.equal(shell.routeEvent(envelope), false);
  }
});

test("launchNow: slots are independent launches, a repeated slot joins", async () => {
  const gate = deferred();
  const daemon = scriptedDaemon({ launch: () => gate.promise });
  const shell = createShell({ invoke: daemon.invoke, sessionId: "s" });
  const one = shell.launchNow({ game, channel, slot: "extra-1" });
  const again = shell.launchNow({ game, channel, slot: "extra-1" });
  const two = shell.launchNow({ game, channel, slot: "extra-2" });
  assert.equal(one, again);
  gate.resolve(launched());
  await Promise.all([one, two]);
  assert.deepEqual(daemon.of("launch").map((c) => c.args.req.operation_id), ["launch-s-1", "launch-s-2"]);
});

test("channel states and the channels offered", () => {
  const cases = [
    [undefined, "pending"],
    [null, "unavailable"],
    [{ error: { code: "IpcError" } }, "unknown"],
    [{ has_update: true, installed: true }, "update"],
    [{ has_update: true }, "install"],
    [{ has_update: false, current_version: 12 }, "play"],
    [{ has_update: false, current_version: null, installed: true }, "play"],
    [{ has_update: false }, "unavailable"],
    [{ has_update: false, rollout_verdict: "check_failed" }, "unavailable"],
  ];
  for (const [entry, state] of cases) assert.equal(channelState(entry), state, JSON.stringify(entry));
  const game2 = { id: "g", channels: ["a", "b", "c", "d", "e"] };
  const updates = {
    [updateKey("g", "a")]: null,
    [updateKey("g", "b")]: { error: { code: "Io" } },
    [updateKey("g", "c")]: { has_update: true },
    [updateKey("g", "e")]: { has_update: false, installed: true },
  };
  assert.deepEqual(availableChannels(game2, updates), ["b", "c", "e"]);
  assert.deepEqual(availableChannels(game2, new Map(Object.entries(updates)), ["a"]), ["a", "b", "c", "e"]);
  assert.deepEqual(availableChannels({ id: "g" }, updates), []);
});

test("status refresh: one check at a time; a failing channel never fails the refresh", async () => {
  let running = 0;
  let overlap = false;
  const daemon = scriptedDaemon({
    check_updates: async ({ req }) => {
      running += 1;
      overlap ||= running > 1;
      await settle();
      running -= 1;
      if (req.channel === "beta") throw ipcError;
      return req.game === "bava" ? { updates: "none" } : checkAnswer(req.game, req.channel, "4");
    },
  });
  const shell = createShell({ invoke: daemon.invoke });
  const seen = [];
  const games = /** @type {any[]} */ ([
    { id: "ostrel", name: "O", channels: ["stable", "beta"] },
    { id: "bava", name: "B", channels: ["stable"] },
    { id: "x", name: "X" },
  ]);
  /** @type {Map<string, any>} */
  const entries = await shell.refreshAllUpdates(
    games,
    (key) => {
      seen.push(key);
      throw new Error("page bug");
    },
  );
  assert.equal(overlap, false);
  assert.deepEqual(seen, ["ostrel:stable", "ostrel:beta", "bava:stable"]);
  assert.equal(entries.get("ostrel:stable").candidate_version, "4");
  assert.equal(entries.get("ostrel:beta").error.code, "IpcError");
  assert.equal(entries.get("bava:stable"), null);
});
