// Error wording: the technical rendering for the log, the player's sentence for the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describeCoreError, formatCoreError, isNotImplemented } from "../../app.js";

const GENERIC = "Something went wrong. Try again. If this keeps happening, restart the launcher.";
const NETWORK = "Couldn’t reach the game servers. Check your internet connection and try again.";
const GAME_FILES =
  "Something went wrong while working with the game files. Try again. If this keeps happening, restart the launcher.";
const DISK = "There isn’t enough free disk space. Free up some space and try again.";
const PERMISSION =
  "The launcher couldn’t write to its game folder. Close anything that might be using the game files and try again.";
const DAMAGED = "A downloaded file was damaged on the way. Try again and the launcher will download it afresh.";

// Every variant of the daemon's error, with fields that hold what a player must never see.
const secret = "/home/player/.local/share/ostrel-games-launcher/games/op-install-abc-1 {\"json\":1}";
const VARIANTS = [
  ["NotImplemented", { command: "verify_files", work_order: "W7", message: secret }, "This isn’t available yet."],
  ["DevCommandRefused", { command: "dev_x", reason: secret }, GENERIC],
  ["LockError", { reason: secret }, "Another copy of the launcher is busy. Close any other launcher windows and try again."],
  [
    "IpcError",
    { message: secret },
    "The launcher lost contact with its background service. Wait a moment and try again. If this keeps happening, restart the launcher.",
  ],
  [
    "AuthenticationFailed",
    { message: secret },
    "The launcher couldn’t connect to its background service. Restart the launcher and try again.",
  ],
  ["NetworkBlockedByPolicy", { url: "https://x.invalid/a", reason: secret }, NETWORK],
  ["InvalidArgument", { command: "launch", message: secret }, GENERIC],
  ["Cancelled", { operation_id: "install-abc-1" }, "Cancelled."],
  [
    "Conflict",
    { message: secret },
    "The launcher is still finishing something else for this game. Give it a moment and try again.",
  ],
  ["VerificationMismatch", { operation_id: "i", artifact: secret, expected: "a", found: "b" }, DAMAGED],
  ["StagingCleanupAfterMismatch", { operation_id: "i", artifact: "a", expected: "a", found: "b", cleanup: secret }, DAMAGED],
  ["NotFound", { entity: "instance", id: "inst-7" }, "That’s no longer available. Refresh and try again."],
  [
    "NeedsUser",
    { command: "launch", reason: secret },
    "The launcher needs your attention before it can continue. Restart the launcher and try again.",
  ],
  ["SigningFailed", { step: "sign", detail: secret }, GENERIC],
  ["SeedRejected", { reason: secret }, GENERIC],
  [
    "SelfUpdateBlocked",
    { reason: secret },
    "The launcher can’t update itself right now. Close any running games and try again.",
  ],
  ["OwnerRelaunch", { entry: secret, version: "2" }, GENERIC],
  ["OwnerSupervised", { entry: secret, version: "2" }, GENERIC],
  [
    "UnresolvedTermination",
    { instance_id: "inst-1", message: secret },
    "The game didn’t close cleanly. If its window is still open, close it and try again.",
  ],
  ["Io", secret, GAME_FILES],
  ["Serialization", secret, GENERIC],
  ["NetworkError", { message: secret }, NETWORK],
  ["CacheError", { message: secret }, "The launcher couldn’t read its saved data. Try again."],
];

test("every variant, the two further codes, a text and nothing read as plain sentences", () => {
  assert.equal(VARIANTS.length, 23);
  const cases = [
    ...VARIANTS.map(([error, details, sentence]) => [{ error, details }, sentence]),
    ["command not found", GENERIC],
    [undefined, GENERIC],
    [null, GENERIC],
    [42, GENERIC],
  ];
  for (const [err, sentence] of cases) {
    const { message, detail, code } = describeCoreError(err);
    assert.equal(message, sentence, JSON.stringify(err));
    // "Cancelled." is the one sentence that is also a variant's name.
    const name = code === "Unknown" || code === "Cancelled" ? "\u0000" : code;
    for (const forbidden of [name, "/home", "{", "install-abc", "inst-", "_"]) {
      assert.ok(!message.includes(forbidden), `${message} holds ${forbidden}`);
    }
    assert.equal(detail, formatCoreError(err).text);
  }
});

test("technical renderings", () => {
  const cases = [
    [{ error: "NotImplemented", details: { command: "verify_files", work_order: "W7" } }, "Not available yet: verify_files (owned by W7)"],
    [{ error: "NotImplemented", details: { command: "verify_files" } }, "Not available yet: verify_files"],
    [{ error: "NotImplemented", details: {} }, "Not available yet: unknown"],
    [{ error: "Conflict", details: { message: "", reason: "busy" } }, "Conflict: busy"],
    [{ error: "Conflict", details: {} }, "Conflict"],
    [{ error: "Conflict", details: { other: 1 } }, 'Conflict: {"other":1}'],
    [{ error: "Conflict", details: { details: "nested" } }, "Conflict: nested"],
    [{ error: "Io", details: "disk gone" }, "Io: disk gone"],
    [{ error: "Io", details: "" }, "Io"],
    ["command not found", "Error: command not found"],
    [undefined, "Error: undefined"],
    [new Error("shell command 'x' is not a product command"), "Unknown"],
    [{ error: 7, details: { message: "m" } }, "Unknown: m"],
  ];
  for (const [err, text] of cases) assert.equal(formatCoreError(err).text, text, JSON.stringify(err));
  const notImplemented = formatCoreError({ error: "NotImplemented", details: { command: "verify_files", work_order: "W7" } });
  assert.deepEqual(notImplemented, {
    code: "NotImplemented",
    text: "Not available yet: verify_files (owned by W7)",
    notImplemented: true,
    command: "verify_files",
    workOrder: "W7",
  });
  assert.equal(formatCoreError("x").code, "Unknown");
  assert.equal(isNotImplemented({ error: "NotImplemented" }), true);
  assert.equal(isNotImplemented("NotImplemented"), false);
  assert.equal(isNotImplemented(null), false);
});

test("Io failures are worded by the daemon's own text", () => {
  const cases = [
    ["No space left on device (os error 28)", DISK],
    ["Permission denied (os error 13)", PERMISSION],
    ["connection reset by peer", NETWORK],
    ["file exists", GAME_FILES],
    ["permission denied, and then: disk full", DISK],
    ["os error 112", DISK],
    ["os error 1123", GAME_FILES],
    ["access is denied (os error 5)", PERMISSION],
    ["os error 55", GAME_FILES],
  ];
  for (const [text, sentence] of cases) {
    assert.equal(describeCoreError({ error: "Io", details: text }).message, sentence, text);
  }
  assert.equal(describeCoreError({ error: "NetworkTimeout", details: {} }).message, NETWORK);
});

test("a lead goes in front of the sentence; the technical text never does", () => {
  const err = { error: "Cancelled", details: { operation_id: "install-a-1" } };
  assert.equal(describeCoreError(err, { lead: "Couldn’t install." }).message, "Couldn’t install. Cancelled.");
  assert.equal(describeCoreError(err, { lead: "" }).message, "Cancelled.");
  assert.equal(describeCoreError(err).detail, 'Cancelled: {"operation_id":"install-a-1"}');
});
