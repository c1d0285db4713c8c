// The page's logic layer: the one gateway to the daemon's commands (the shell), the wording of
// failures, the download progress view, update-and-play with stable operation ids, and the event
// feed with its activity log lines. No DOM here: the page's wiring (ui.js) calls into it.
//
// Everything runs on the page's single script thread; calls overlap only across their waits.
// Text from the daemon is handed on as data, never as mark-up.

/**
 * @typedef {import("./types.js").SequencedEvent} SequencedEvent
 * @typedef {import("./types.js").SnapshotResponse} SnapshotResponse
 * @typedef {import("./types.js").UpdateSummary} UpdateSummary
 * @typedef {import("./types.js").LaunchResponse} LaunchResponse
 * @typedef {import("./types.js").GameSummary} GameSummary
 * @typedef {import("./types.js").EventData} EventData
 */

/** @param {unknown} value @returns {value is Record<string, any>} */
function isRecord(value) {
  return value !== null && typeof value === "object";
}

/** @param {Record<string, any>} record @param {string} key */
function holds(record, key) {
  return Object.prototype.hasOwnProperty.call(record, key);
}

// ===== Error wording ==========================================================================

const NETWORK_HINT =
  /network|connect|timed? ?out|dns|resolve|unreachable|offline|http|tls|certificate|request failed|status \d{3}/i;
const DISK_SPACE_HINT =
  /no space|not enough space|disk full|insufficient (disk )?space|os error 112\b|os error 28\b/i;
const PERMISSION_HINT = /permission denied|access is denied|os error 5\b|os error 13\b/i;

const NETWORK_MESSAGE =
  "Couldn’t reach the game servers. Check your internet connection and try again.";
const GENERIC_MESSAGE = "Something went wrong. Try again. If this keeps happening, restart the launcher.";

/** @type {Record<string, string>} */
const SENTENCES = {
  IpcError:
    "The launcher lost contact with its background service. Wait a moment and try again. If this keeps happening, restart the launcher.",
  NetworkError: NETWORK_MESSAGE,
  NetworkBlockedByPolicy: NETWORK_MESSAGE,
  Cancelled: "Cancelled.",
  Conflict:
    "The launcher is still finishing something else for this game. Give it a moment and try again.",
  VerificationMismatch:
    "A downloaded file was damaged on the way. Try again and the launcher will download it afresh.",
  StagingCleanupAfterMismatch:
    "A downloaded file was damaged on the way. Try again and the launcher will download it afresh.",
  NotFound: "That’s no longer available. Refresh and try again.",
  NotImplemented: "This isn’t available yet.",
  NeedsUser:
    "The launcher needs your attention before it can continue. Restart the launcher and try again.",
  LockError:
    "Another copy of the launcher is busy. Close any other launcher windows and try again.",
  AuthenticationFailed:
    "The launcher couldn’t connect to its background service. Restart the launcher and try again.",
  SelfUpdateBlocked:
    "The launcher can’t update itself right now. Close any running games and try again.",
  UnresolvedTermination:
    "The game didn’t close cleanly. If its window is still open, close it and try again.",
  CacheError: "The launcher couldn’t read its saved data. Try again.",
};

/**
 * @typedef {object} TechnicalError
 * @property {string} code          the variant name, or "Unknown"
 * @property {string} text          one line for the activity log and tooltips
 * @property {boolean} notImplemented
 * @property {unknown} [command]    NotImplemented only: the raw details values
 * @property {unknown} [workOrder]
 */

/** @param {unknown} err */
export function isNotImplemented(err) {
  return isRecord(err) && err.error === "NotImplemented";
}

/**
 * The technical rendering of any failure: never shown to a player as such.
 * @param {unknown} err
 * @returns {TechnicalError}
 */
export function formatCoreError(err) {
  if (!isRecord(err)) return { code: "Unknown", text: `Error: ${String(err)}`, notImplemented: false };
  const code = typeof err.error === "string" ? err.error : "Unknown";
  if (typeof err.details === "string") {
    return { code, text: err.details ? `${code}: ${err.details}` : code, notImplemented: false };
  }
  /** @type {Record<string, any>} */
  const details = isRecord(err.details) ? err.details : {};
  if (code === "NotImplemented") {
    const command = typeof details.command === "string" ? details.command : "unknown";
    const owner = typeof details.work_order === "string" ? ` (owned by ${details.work_order})` : "";
    /** @type {TechnicalError} */
    const rendering = { code, text: `Not available yet: ${command}${owner}`, notImplemented: true };
    if (details.command !== undefined) rendering.command = details.command;
    if (details.work_order !== undefined) rendering.workOrder = details.work_order;
    return rendering;
  }
  let detail = [details.message, details.reason, details.details].find(
    (value) => typeof value === "string" && value !== "",
  );
  if (detail === undefined && Object.keys(details).length > 0) detail = JSON.stringify(details);
  return { code, text: detail ? `${code}: ${detail}` : code, notImplemented: false };
}

/**
 * The daemon's own words of a failure, for the disk, permission and network tests.
 * @param {unknown} err
 */
function rawErrorText(err) {
  if (!isRecord(err)) return String(err);
  if (typeof err.details === "string") return err.details;
  /** @type {Record<string, any>} */
  const details = isRecord(err.details) ? err.details : {};
  return ["message", "reason", "detail", "url"]
    .map((key) => details[key])
    .filter((value) => typeof value === "string")
    .join(" ");
}

/** @param {string} code @param {string} raw */
function sentenceFor(code, raw) {
  if (code === "Io") {
    if (DISK_SPACE_HINT.test(raw)) return "There isn’t enough free disk space. Free up some space and try again.";
    if (PERMISSION_HINT.test(raw)) {
      return "The launcher couldn’t write to its game folder. Close anything that might be using the game files and try again.";
    }
    if (NETWORK_HINT.test(raw)) return NETWORK_MESSAGE;
    return "Something went wrong while working with the game files. Try again. If this keeps happening, restart the launcher.";
  }
  if (holds(SENTENCES, code)) return SENTENCES[code];
  return NETWORK_HINT.test(code) ? NETWORK_MESSAGE : GENERIC_MESSAGE;
}

/**
 * What a player is shown of a failure: plain sentences, with the caller's lead in front; the
 * technical text rides along as `detail` for the log and tooltips.
 * @param {unknown} err
 * @param {{lead?: string}} [options]
 * @returns {{code: string, message: string, detail: string}}
 */
export function describeCoreError(err, options = {}) {
  const technical = formatCoreError(err);
  const sentence = sentenceFor(technical.code, rawErrorText(err));
  const lead = typeof options?.lead === "string" ? options.lead : "";
  return { code: technical.code, message: lead ? `${lead} ${sentence}` : sentence, detail: technical.text };
}

// ===== Download progress ======================================================================

/**
 * @typedef {object} ProgressView
 * @property {number} bytesDone          never decreases
 * @property {number | null} bytesTotal  null without overall figures
 * @property {number | null} percent     0 to 100, 100 only when every planned byte is here
 * @property {number | null} speedBps
 * @property {number | null} secondsLeft
 * @property {boolean} complete
 */

/** Halves go up. @param {number} value */
function roundHalfUp(value) {
  return Math.floor(value + 0.5);
}

/** A field's value when it is a finite, non-negative number. @param {Record<string, any>} data @param {string} key */
function amount(data, key) {
  const value = data[key];
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

/**
 * Folds the DownloadProgress events of one install into one view that never goes back.
 * @param {{windowMs?: number, minSpanMs?: number}} [options]
 */
export function createProgressTracker(options = {}) {
  const windowMs = options?.windowMs ?? 4000;
  const minSpanMs = options?.minSpanMs ?? 400;
  let bytesDone = 0;
  /** @type {number | null} */ let bytesTotal = null;
  /** @type {number | null} */ let percent = null;
  /** @type {number | null} */ let speedBps = null;
  // The per-file fallback: bytes of finished files, and the file being downloaded.
  let banked = 0;
  let fileBytes = 0;
  /** @type {number | null} */ let fileSize = null;
  /** @type {{at: number, bytes: number}[]} */
  const samples = [];

  /** @param {number} now */
  function sample(now) {
    samples.push({ at: now, bytes: bytesDone });
    while (samples.length > 2 && now - samples[1].at >= windowMs) samples.shift();
    const span = now - samples[0].at;
    if (span >= minSpanMs) speedBps = Math.max(0, ((bytesDone - samples[0].bytes) * 1000) / span);
  }

  /** @returns {ProgressView} */
  function view() {
    const complete = bytesTotal !== null && bytesDone >= bytesTotal;
    const secondsLeft =
      bytesTotal !== null && speedBps !== null && speedBps > 0 && !complete
        ? (bytesTotal - bytesDone) / speedBps
        : null;
    return { bytesDone, bytesTotal, percent, speedBps, secondsLeft, complete };
  }

  /**
   * @param {unknown} data  one DownloadProgress data record
   * @param {number} [nowMs]
   */
  function update(data, nowMs = Date.now()) {
    /** @type {Record<string, any>} */
    const record = isRecord(data) ? data : {};
    const overallDone = amount(record, "overall_bytes_downloaded");
    const overallTotal = amount(record, "overall_total_bytes");
    const done = amount(record, "bytes_downloaded");
    const size = amount(record, "total_bytes");
    const reported = amount(record, "percent");
    if (overallDone !== null && overallTotal !== null) {
      const totalChanged = bytesTotal !== null && overallTotal !== bytesTotal;
      bytesTotal = overallTotal;
      bytesDone = Math.max(bytesDone, overallDone);
      const candidate = bytesDone >= bytesTotal ? 100 : Math.min(99, Math.floor((bytesDone / bytesTotal) * 100));
      percent = totalChanged || percent === null ? candidate : Math.max(percent, candidate);
      sample(nowMs);
    } else if (done !== null && size !== null) {
      if (fileSize !== null && (done < fileBytes || size !== fileSize)) {
        banked += fileBytes;
        fileBytes = 0;
      }
      fileSize = size;
      fileBytes = done;
      if (done >= size) {
        banked += size;
        fileBytes = 0;
        fileSize = null;
      }
      bytesDone = Math.max(bytesDone, banked + fileBytes);
      sample(nowMs);
    } else if (reported !== null) {
      percent = Math.max(percent ?? 0, Math.min(100, Math.floor(reported)));
    }
    return view();
  }

  return { update, view };
}

const BYTE_UNITS = ["KB", "MB", "GB", "TB"];

/** @param {unknown} bytes */
export function formatBytes(bytes) {
  const value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return "0 B";
  if (value < 1024) return `${roundHalfUp(value)} B`;
  let scaled = value / 1024;
  let unit = 0;
  while (scaled >= 1024 && unit < BYTE_UNITS.length - 1) {
    scaled /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${roundHalfUp(scaled)} KB`;
  return `${scaled < 100 ? scaled.toFixed(1) : roundHalfUp(scaled)} ${BYTE_UNITS[unit]}`;
}

/** @param {unknown} bytesPerSecond */
export function formatSpeed(bytesPerSecond) {
  if (typeof bytesPerSecond !== "number" || !Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return "";
  return `${formatBytes(bytesPerSecond)}/s`;
}

/** @param {unknown} seconds */
export function formatTimeLeft(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
  const value = seconds;
  if (value < 5) return "almost done";
  if (value < 60) return `about ${Math.ceil(value / 5) * 5} sec left`;
  if (value < 3600) return `about ${roundHalfUp(value / 60)} min left`;
  const hours = Math.floor(value / 3600);
  const minutes = roundHalfUp((value - hours * 3600) / 60);
  return minutes > 0 ? `about ${hours} h ${minutes} min left` : `about ${hours} h left`;
}

/** The detail line under the bar. @param {ProgressView | null | undefined} view */
export function formatProgressDetail(view) {
  if (!view) return "";
  /** @type {string[]} */
  const parts = [];
  if (view.bytesTotal !== null && view.bytesTotal !== undefined) {
    parts.push(`${formatBytes(view.bytesDone)} of ${formatBytes(view.bytesTotal)}`);
  } else if (view.bytesDone > 0) {
    parts.push(`${formatBytes(view.bytesDone)} downloaded`);
  }
  if (!view.complete) {
    const speed = formatSpeed(view.speedBps);
    if (speed) parts.push(speed);
    const left = view.secondsLeft === null || view.secondsLeft === undefined ? "" : formatTimeLeft(view.secondsLeft);
    if (left) parts.push(left);
  }
  return parts.join(" · ");
}

// ===== Update status ==========================================================================

/** @param {string} game @param {string} channel */
export function updateKey(game, channel) {
  return `${game}:${channel}`;
}

/**
 * @typedef {UpdateSummary | null | {error: TechnicalError} | undefined} StatusEntry
 * @typedef {"pending" | "unavailable" | "unknown" | "install" | "update" | "play"} ChannelState
 */

/**
 * @param {any} entry  undefined: no answer yet; null: nothing published
 * @returns {ChannelState}
 */
export function channelState(entry) {
  if (entry === undefined) return "pending";
  if (entry === null || !isRecord(entry)) return "unavailable";
  if (entry.error) return "unknown";
  const installed = entry.installed === true || (entry.current_version !== null && entry.current_version !== undefined);
  if (entry.has_update === true) return installed ? "update" : "install";
  return installed ? "play" : "unavailable";
}

/**
 * The channels of a game the page offers: those known playable, installable or failing to
 * check, and every channel with a running game window.
 * @param {{id?: string, channels?: unknown}} game
 * @param {Map<string, any> | Record<string, any>} updates  update key to status entry
 * @param {string[]} [runningChannels]
 */
export function availableChannels(game, updates, runningChannels = []) {
  const channels = Array.isArray(game?.channels) ? game.channels : [];
  /** @param {string} key */
  const entryOf = (key) =>
    updates instanceof Map ? updates.get(key) : isRecord(updates) && holds(updates, key) ? updates[key] : undefined;
  return channels.filter((channel) => {
    if (runningChannels.includes(channel)) return true;
    const state = channelState(entryOf(updateKey(String(game?.id), channel)));
    return state !== "unavailable" && state !== "pending";
  });
}

// ===== Event log lines ========================================================================

const EVENT_FIELDS = [
  "instance_id",
  "game",
  "channel",
  "operation_id",
  "version",
  "percent",
  "overall_bytes_downloaded",
  "overall_total_bytes",
  "count",
  "state",
  "updated_keys",
  "exit_code",
  "from_sequence",
  "to_sequence",
];

/** One activity-log line of a sequenced event. @param {unknown} envelope */
export function formatEvent(envelope) {
  if (!isRecord(envelope)) return String(envelope);
  const prefix = holds(envelope, "sequence") ? `#${envelope.sequence} ` : "";
  /** @type {Record<string, any>} */
  const event = isRecord(envelope.event) ? envelope.event : {};
  const type = typeof event.type === "string" ? event.type : "Unknown";
  /** @type {Record<string, any>} */
  const data = isRecord(event.data) ? event.data : event;
  const fields = EVENT_FIELDS.filter((key) => holds(data, key)).map(
    (key) => `${key}=${JSON.stringify(data[key])}`,
  );
  return `${prefix}${type}${fields.length ? ` ${fields.join(" ")}` : ""}`.trim();
}

// ===== The shell ==============================================================================

/** The 19 commands of the window's bridge; nothing else is ever sent. */
export const SHELL_COMMANDS = Object.freeze([
  "list_games",
  "check_updates",
  "install_update",
  "launch",
  "stop_instance",
  "focus_instance",
  "list_instances",
  "fetch_news",
  "get_news",
  "get_important",
  "get_settings",
  "set_settings",
  "verify_files",
  "migrate_existing",
  "self_update_check",
  "apply_self_update",
  "cancel_operation",
  "snapshot",
  "subscribe_since",
]);

const SESSION_ID = /^[a-z0-9]{1,32}$/;

/**
 * 16 lower-case hexadecimal digits that set this page's operation ids apart from every earlier
 * window's.
 * @param {{randomUUID?: () => string, getRandomValues?: (bytes: Uint8Array) => Uint8Array} | undefined} [cryptoImpl]
 */
export function makeSessionId(cryptoImpl = globalThis.crypto) {
  try {
    if (cryptoImpl && typeof cryptoImpl.randomUUID === "function") {
      return cryptoImpl.randomUUID().replace(/-/g, "").slice(0, 16).toLowerCase();
    }
    if (cryptoImpl && typeof cryptoImpl.getRandomValues === "function") {
      const bytes = cryptoImpl.getRandomValues(new Uint8Array(8));
      return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
    }
  } catch {
    // The time-and-random form below.
  }
  const random = Math.floor(Math.random() * 4294967295).toString(16).padStart(8, "0");
  return `${Date.now().toString(16)}${random}`.slice(-16).padStart(16, "0");
}

/** Only a lost transport leaves the daemon's outcome open. @param {unknown} failure */
function isUncertain(failure) {
  return isRecord(failure) && failure.error === "IpcError";
}

/** @param {unknown} failure */
function isConflict(failure) {
  return isRecord(failure) && failure.error === "Conflict";
}

/** Calls a page callback; what it throws never breaks the flow that called it. @param {unknown} callback @param {...any} args */
function notify(callback, ...args) {
  if (typeof callback !== "function") return;
  try {
    callback(...args);
  } catch {
    // A page callback's own failure is the page's.
  }
}

/** @param {unknown} answer @param {string} game @param {string} channel @returns {any} */
function entryFor(answer, game, channel) {
  const updates = isRecord(answer) && Array.isArray(answer.updates) ? answer.updates : [];
  return updates.find((entry) => isRecord(entry) && entry.game === game && entry.channel === channel) ?? null;
}

/**
 * @typedef {object} LogicalOperation
 * @property {string} installId
 * @property {string} launchId
 * @property {"check" | "install" | "launch"} phase
 * @property {string | null} candidateVersion
 * @property {string | null} expectedVersion
 * @property {number | null} expectedGeneration
 * @property {Record<string, any> | null} installedEvent
 * @property {Promise<any> | null} active
 * @property {boolean} installInFlight
 *
 * @typedef {{launchId: string, active: Promise<any> | null}} DirectLaunch
 * @typedef {{onProgress: Function | null, waiters: ((data: Record<string, any>) => void)[]}} InstallWaiter
 */

/**
 * The page's one gateway to the daemon.
 * @param {{invoke?: (name: string, args?: object) => Promise<any>, sessionId?: unknown}} [options]
 */
export function createShell(options = {}) {
  const invoke = options?.invoke;
  if (typeof invoke !== "function") throw new Error("createShell requires an invoke function");
  const send = invoke;
  const sessionId =
    typeof options.sessionId === "string" && SESSION_ID.test(options.sessionId) ? options.sessionId : makeSessionId();
  let counter = 0;
  /** @param {"install" | "launch" | "selfupdate"} prefix */
  const operationId = (prefix) => `${prefix}-${sessionId}-${++counter}`;

  /**
   * The gate: a name outside the inventory never reaches `invoke`.
   * @param {string} name
   * @param {object} [args]
   * @returns {Promise<any>}
   */
  function call(name, args) {
    if (!SHELL_COMMANDS.includes(name)) {
      return Promise.reject(new Error(`shell command '${name}' is not a product command`));
    }
    return args === undefined ? send(name) : send(name, args);
  }

  // ----- Update and play -----------------------------------------------------------------------

  /** @type {Map<string, LogicalOperation | DirectLaunch>} */
  const logicalOps = new Map();
  /** @type {Map<string, InstallWaiter>} */
  const installWaiters = new Map();
  /** @type {Map<string, Record<string, any>>} */
  const completedInstalls = new Map();
  /** @type {Map<string, string>} */
  const installedDigests = new Map();
  // Re-pairings of the event feed so far, and the installs waiting for the next one: an install
  // whose UpdateInstalled event was dropped by a re-pairing stops waiting there.
  let resyncs = 0;
  /** @type {Set<() => void>} */
  const resyncWaiters = new Set();

  function noteResync() {
    resyncs += 1;
    for (const wake of [...resyncWaiters]) wake();
  }

  /** @param {string} key @param {object} op */
  function forget(key, op) {
    if (logicalOps.get(key) !== op) return;
    logicalOps.delete(key);
    if ("installId" in op && typeof op.installId === "string") {
      installWaiters.delete(op.installId);
      completedInstalls.delete(op.installId);
    }
  }

  /**
   * The UpdateInstalled data of the install, or null when a re-pairing since `mark` means the
   * event may never come.
   * @param {string} installId
   * @param {number} mark
   * @returns {Promise<Record<string, any> | null>}
   */
  function installedEvent(installId, mark) {
    const completed = completedInstalls.get(installId);
    if (completed) return Promise.resolve(completed);
    if (resyncs > mark) return Promise.resolve(null);
    const waiter = installWaiters.get(installId);
    if (!waiter) return Promise.reject(new Error(`no install waiter for ${installId}`));
    return new Promise((resolve) => {
      let settled = false;
      /** @param {Record<string, any> | null} data */
      const settle = (data) => {
        if (settled) return;
        settled = true;
        resyncWaiters.delete(onResync);
        resolve(data);
      };
      const onResync = () => settle(null);
      waiter.waiters.push(settle);
      resyncWaiters.add(onResync);
    });
  }

  /**
   * @param {string} key
   * @param {LogicalOperation} op
   * @param {{game: string, channel: string, profile: string, onProgress: unknown, onStage: unknown}} request
   */
  async function runFlow(key, op, request) {
    const { game, channel } = request;
    if (op.phase === "check") {
      notify(request.onStage, "checking");
      const entry = entryFor(await call("check_updates", { req: { game, channel } }), game, channel);
      if (entry && entry.has_update === true) {
        op.phase = "install";
        op.candidateVersion = entry.candidate_version ?? null;
      } else {
        op.phase = "launch";
        op.expectedVersion = installedDigests.get(key) ?? null;
        op.expectedGeneration = null;
      }
    }
    if (op.phase === "install") {
      notify(request.onStage, "downloading");
      let waiter = installWaiters.get(op.installId);
      if (!waiter) {
        waiter = { onProgress: null, waiters: [] };
        installWaiters.set(op.installId, waiter);
      }
      if (typeof request.onProgress === "function") waiter.onProgress = request.onProgress;
      op.installInFlight = true;
      const mark = resyncs;
      /** @type {any} */
      let answer;
      try {
        answer = await call("install_update", {
          req: { game, channel, version: op.candidateVersion, operation_id: op.installId },
        });
        if (!op.installedEvent) op.installedEvent = await installedEvent(op.installId, mark);
      } catch (failure) {
        if (!isUncertain(failure)) installWaiters.delete(op.installId);
        op.installInFlight = false;
        throw failure;
      }
      op.installInFlight = false;
      op.phase = "launch";
      const digest = isRecord(answer) ? answer.installed : undefined;
      op.expectedVersion = typeof digest === "string" && digest !== "" ? digest : null;
      if (op.expectedVersion !== null) installedDigests.set(key, op.expectedVersion);
      const event = op.installedEvent;
      op.expectedGeneration =
        event && holds(event, "generation")
          ? event.generation
          : isRecord(answer) && holds(answer, "generation")
            ? answer.generation
            : null;
    }
    if (op.phase === "launch") {
      notify(request.onStage, "starting");
      const answer = await launchCommand(key, {
        game,
        channel,
        profile: request.profile,
        extra_args: [],
        operation_id: op.launchId,
        expected_version: op.expectedVersion,
        expected_generation: op.expectedGeneration,
      });
      forget(key, op);
      return answer;
    }
    throw new Error(`unreachable Update-&-Play phase for ${key}`);
  }

  /**
   * A refused pin means the digest this page installed is gone (a rollback, a repair): the next
   * launch goes unpinned.
   * @param {string} key
   * @param {Record<string, any>} req
   */
  async function launchCommand(key, req) {
    try {
      return await call("launch", { req });
    } catch (failure) {
      if (isConflict(failure)) installedDigests.delete(key);
      throw failure;
    }
  }

  /**
   * Check, install when needed, wait for the install's confirmation, and launch pinned to it; a
   * repeated press joins the flow, a retry after a lost answer resumes it with the same ids.
   * @param {{game: string, channel: string, profile?: string, onProgress?: unknown, onStage?: unknown}} request
   * @returns {Promise<LaunchResponse>}
   */
  function play({ game, channel, profile = "default", onProgress, onStage }) {
    const key = updateKey(game, channel);
    const existing = /** @type {LogicalOperation | undefined} */ (logicalOps.get(key));
    if (existing && existing.active) return existing.active;
    /** @type {LogicalOperation} */
    const op = existing ?? {
      installId: operationId("install"),
      launchId: operationId("launch"),
      phase: "check",
      candidateVersion: null,
      expectedVersion: null,
      expectedGeneration: null,
      installedEvent: null,
      active: null,
      installInFlight: false,
    };
    logicalOps.set(key, op);
    const flow = runFlow(key, op, { game, channel, profile, onProgress, onStage });
    op.active = flow.catch((failure) => {
      op.active = null;
      if (!isUncertain(failure)) forget(key, op);
      throw failure;
    });
    return op.active;
  }

  /**
   * One more instance without the update phase; calls with the same slot join each other.
   * @param {{game: string, channel: string, profile?: string, slot?: string}} request
   * @returns {Promise<LaunchResponse>}
   */
  function launchNow({ game, channel, profile = "default", slot = "" }) {
    const key = `direct:${game}:${channel}:${slot}`;
    const existing = /** @type {DirectLaunch | undefined} */ (logicalOps.get(key));
    if (existing && existing.active) return existing.active;
    /** @type {DirectLaunch} */
    const op = existing ?? { launchId: operationId("launch"), active: null };
    logicalOps.set(key, op);
    const pinKey = updateKey(game, channel);
    op.active = launchCommand(pinKey, {
      game,
      channel,
      profile,
      extra_args: [],
      operation_id: op.launchId,
      expected_version: installedDigests.get(pinKey) ?? null,
      expected_generation: null,
    }).then(
      (answer) => {
        forget(key, op);
        return answer;
      },
      (failure) => {
        op.active = null;
        if (!isUncertain(failure)) forget(key, op);
        throw failure;
      },
    );
    return op.active;
  }

  /** @param {string} game @param {string} channel */
  function activeInstallId(game, channel) {
    const op = logicalOps.get(updateKey(game, channel));
    return op && "installInFlight" in op && op.installInFlight ? op.installId : null;
  }

  /** @param {string} game @param {string} channel */
  async function cancelActiveInstall(game, channel) {
    const installId = activeInstallId(game, channel);
    if (installId === null) return null;
    return call("cancel_operation", { req: { operation_id: installId } });
  }

  /**
   * Offers one applied event to the install that waits for it.
   * @param {unknown} envelope
   */
  function routeEvent(envelope) {
    if (!isRecord(envelope) || !isRecord(envelope.event)) return false;
    const event = envelope.event;
    /** @type {Record<string, any>} */
    const data = isRecord(event.data) ? event.data : {};
    if (typeof data.operation_id !== "string") return false;
    const waiter = installWaiters.get(data.operation_id);
    if (!waiter) return false;
    if (event.type === "DownloadProgress") {
      notify(waiter.onProgress, "DownloadProgress", data);
      return true;
    }
    if (event.type === "UpdateInstalled") {
      completedInstalls.set(data.operation_id, data);
      installWaiters.delete(data.operation_id);
      for (const resolve of waiter.waiters) notify(resolve, data);
      return true;
    }
    return false;
  }

  /**
   * @param {string} game
   * @param {string} channel
   * @returns {Promise<StatusEntry>}
   */
  async function checkOne(game, channel) {
    try {
      return entryFor(await call("check_updates", { req: { game, channel } }), game, channel);
    } catch (failure) {
      return { error: formatCoreError(failure) };
    }
  }

  /**
   * The status of every channel of every game, one check at a time.
   * @param {GameSummary[]} games
   * @param {(key: string, entry: StatusEntry) => void} [onEntry]
   */
  async function refreshAllUpdates(games, onEntry) {
    /** @type {Map<string, StatusEntry>} */
    const entries = new Map();
    for (const game of Array.isArray(games) ? games : []) {
      for (const channel of Array.isArray(game?.channels) ? game.channels : []) {
        const entry = await checkOne(game.id, channel);
        const key = updateKey(game.id, channel);
        entries.set(key, entry);
        notify(onEntry, key, entry);
      }
    }
    return entries;
  }

  // ----- The event feed ------------------------------------------------------------------------

  /**
   * Follows the daemon's events without gaps or repeats across reconnects and epochs, writing one
   * activity-log line per event and per reconnect.
   * @param {{listen?: (event: string, handler: (value: any) => void) => Promise<() => unknown>,
   *          onLine?: (text: string) => void, onEvent?: (envelope: SequencedEvent) => void,
   *          onResync?: () => void, onSnapshot?: (snapshot: SnapshotResponse) => void,
   *          delays?: number[]}} [feedOptions]
   */
  function startEventLog(feedOptions = {}) {
    const { listen, onLine, onEvent, onResync, onSnapshot } = feedOptions ?? {};
    const delays =
      Array.isArray(feedOptions?.delays) && feedOptions.delays.length > 0 ? feedOptions.delays : [1000, 2000, 5000];
    let stopped = false;
    let generation = 0;
    let failures = 0;
    /** @type {"connecting" | "live"} */
    let phase = "connecting";
    /** @type {unknown} */
    let pairedEpoch = null;
    let pairedCursor = -1;
    /** @type {any[]} */
    let buffer = [];
    /** @type {(() => unknown)[]} */
    let live = [];
    /** @type {Promise<void>} */
    let queue = Promise.resolve();

    /** @param {string} text */
    const line = (text) => {
      if (typeof onLine === "function") onLine(text);
    };
    /** @param {any} value */
    const payloadOf = (value) => (isRecord(value) && holds(value, "payload") ? value.payload : value);

    /** @param {(() => unknown)[]} removals */
    async function removeAll(removals) {
      for (const remove of removals) {
        try {
          await remove();
        } catch {
          // A listener that cannot be removed is gone with its page.
        }
      }
    }

    /** @param {any} envelope */
    function apply(envelope) {
      if (!isRecord(envelope)) return;
      if (envelope.epoch !== pairedEpoch) return;
      if (typeof envelope.sequence !== "number" || !(envelope.sequence > pairedCursor)) return;
      pairedCursor = envelope.sequence;
      line(formatEvent(envelope));
      routeEvent(envelope);
      notify(onEvent, envelope);
    }

    function flush() {
      if (pairedEpoch === null) return;
      const pending = buffer;
      buffer = [];
      /** @param {any} envelope */
      const sequenceOf = (envelope) =>
        isRecord(envelope) && typeof envelope.sequence === "number" ? envelope.sequence : 0;
      pending.sort((a, b) => sequenceOf(a) - sequenceOf(b));
      for (const envelope of pending) apply(envelope);
    }

    function resynced() {
      noteResync();
      notify(onResync);
    }

    /** @param {any} value */
    function onCoreEvent(value) {
      const envelope = payloadOf(value);
      if (phase !== "live") buffer.push(envelope);
      else apply(envelope);
    }

    /** @param {any} value */
    function onCoreSnapshot(value) {
      const snapshot = payloadOf(value);
      if (!isRecord(snapshot)) return;
      pairedEpoch = holds(snapshot, "epoch") ? snapshot.epoch : null;
      pairedCursor = typeof snapshot.cursor === "number" ? snapshot.cursor : -1;
      line(`recovery boundary: epoch=${pairedEpoch} cursor=${pairedCursor}`);
      flush();
      resynced();
    }

    /** @param {number} g */
    async function handshake(g) {
      const current = () => !stopped && generation === g;
      phase = "connecting";
      buffer = [];
      const previous = live;
      live = [];
      await removeAll(previous);
      /** @type {(() => unknown)[]} */
      const mine = [];
      try {
        if (typeof listen === "function") {
          mine.push(await listen("core-event", onCoreEvent));
          if (!current()) return removeAll(mine);
          mine.push(await listen("core-snapshot", onCoreSnapshot));
          if (!current()) return removeAll(mine);
        }
        const snapshot = await call("snapshot");
        if (!current()) return removeAll(mine);
        /** @type {Record<string, any>} */
        const snap = isRecord(snapshot) ? snapshot : {};
        const count = (/** @type {unknown} */ list) => (Array.isArray(list) ? list.length : 0);
        line(
          `snapshot: epoch=${snap.epoch} cursor=${snap.cursor} games=${count(snap.games)} instances=${count(snap.instances)}`,
        );
        pairedEpoch = holds(snap, "epoch") ? snap.epoch : null;
        pairedCursor = typeof snap.cursor === "number" ? snap.cursor : -1;
        notify(onSnapshot, snapshot);
        const ack = await call("subscribe_since", { since: snap.cursor ?? null, epoch: snap.epoch ?? null });
        if (!current()) return removeAll(mine);
        failures = 0;
        /** @type {Record<string, any>} */
        const answer = isRecord(ack) ? ack : {};
        line(`subscribed: epoch=${answer.epoch} cursor=${answer.cursor}`);
        if (isRecord(answer.snapshot)) {
          if (holds(answer.snapshot, "epoch")) pairedEpoch = answer.snapshot.epoch;
          if (typeof answer.snapshot.cursor === "number") pairedCursor = answer.snapshot.cursor;
          line(`catch-up snapshot at cursor=${pairedCursor}`);
        }
        live = mine;
        phase = "live";
        flush();
        resynced();
      } catch (failure) {
        await removeAll(mine);
        throw failure;
      }
    }

    /** @param {number} ms */
    const wait = (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms));

    async function handshakeLoop() {
      const g = generation;
      while (!stopped && generation === g) {
        try {
          await handshake(g);
          return;
        } catch (failure) {
          if (stopped || generation !== g) return;
          line(`event feed error (${formatCoreError(failure).text}); reconnecting…`);
          await wait(delays[Math.min(failures, delays.length - 1)]);
          failures += 1;
        }
      }
    }

    function enqueue() {
      queue = queue.then(handshakeLoop).catch(() => {});
    }

    queue = handshakeLoop().catch(() => {});

    return {
      stop() {
        stopped = true;
        generation += 1;
        const removals = live;
        live = [];
        void removeAll(removals);
      },
      reconnect() {
        if (stopped) return;
        generation += 1;
        line("reconnect requested; re-taking snapshot…");
        enqueue();
      },
    };
  }

  // ----- The plain commands --------------------------------------------------------------------

  return {
    async refreshGames() {
      const answer = await call("list_games");
      return isRecord(answer) && Array.isArray(answer.games) ? answer.games : [];
    },
    /** @param {string} game @param {string} channel */
    checkUpdates(game, channel) {
      return call("check_updates", { req: { game, channel } });
    },
    refreshAllUpdates,
    checkOne,
    play,
    launchNow,
    /** @param {string | null} [game] */
    async refreshInstances(game = null) {
      const answer = await call("list_instances", { req: { game } });
      return isRecord(answer) && Array.isArray(answer.instances) ? answer.instances : [];
    },
    /** @param {string} instanceId @param {boolean} [force] */
    stopInstance(instanceId, force = false) {
      return call("stop_instance", { req: { instance_id: instanceId, force } });
    },
    /** @param {string} instanceId */
    focusInstance(instanceId) {
      return call("focus_instance", { req: { instance_id: instanceId } });
    },
    /** @param {string | null} game */
    fetchNews(game) {
      return call("fetch_news", { req: { game } });
    },
    /** @param {string | null} game @param {number} [limit] */
    refreshNews(game, limit = 10) {
      return call("get_news", { req: { game, limit } });
    },
    /** @param {string | null} game */
    refreshImportant(game) {
      return call("get_important", { req: { game } });
    },
    loadSettings() {
      return call("get_settings");
    },
    /** @param {import("./types.js").SetSettingsRequest} patch */
    saveSettings(patch) {
      return call("set_settings", { req: patch });
    },
    /** @param {string} game @param {string} channel */
    verifyFiles(game, channel) {
      return call("verify_files", { req: { game, channel } });
    },
    /** @param {{source_home?: unknown}} [request] */
    dryRunMigration(request) {
      const home = request?.source_home;
      return call("migrate_existing", {
        req: {
          source_home: typeof home === "string" && home !== "" ? home : null,
          source: null,
          source_kind: null,
          dry_run: true,
          manifest_fixture: null,
        },
      });
    },
    checkSelfUpdate() {
      return call("self_update_check", { req: {} });
    },
    applySelfUpdate() {
      return call("apply_self_update", { req: { operation_id: operationId("selfupdate") } });
    },
    activeInstallId,
    cancelActiveInstall,
    snapshotState() {
      return call("snapshot");
    },
    /** @param {number | null} since @param {string | null} epoch */
    subscribeSince(since, epoch) {
      return call("subscribe_since", { since, epoch });
    },
    startEventLog,
    routeEvent,
    formatCoreError,
  };
}
