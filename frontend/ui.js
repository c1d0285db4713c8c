// The page's wiring: every control of the page, its screens, dialogs and timers. `boot` runs once
// per page load on the web view's single script thread; all page state is closure state of that
// call, and everything after it is driven by presses, events, timers and awaited answers. Text
// from the daemon reaches the page only as text content, attributes or URL properties.

import {
  availableChannels,
  channelState,
  createProgressTracker,
  createShell,
  describeCoreError,
  formatBytes,
  formatCoreError,
  formatProgressDetail,
  updateKey,
} from "./app.js";
import { lineIcon, renderNewsCard } from "./news-card.js";

/** Most rows kept in the visible activity log (the core's event history holds as many). */
export const EVENT_LOG_LIMIT = 1000;
/** How long a launch may stay in "Starting…" before the stage adds the first-start sentence. */
export const SLOW_START_HINT_MS = 8000;
/** Period of the running-list safety poll. */
export const RUNNING_POLL_MS = 5000;

const LAUNCHER_UPDATE_POLL_MS = 30 * 60 * 1000;
const LAUNCHER_HANDOVER_WAIT_MS = 2000;
const LAUNCHER_HANDOVER_TRIES = 30;
const SETTINGS_SECTIONS = ["general", "downloads", "files", "log"];

const COPIED_FLASH_MS = 2000;
const CHECK_NOTE_CLEAR_MS = 8000;
const NEWS_AGE_TICK_MS = 1000;
const NEWS_LIMIT = 10;
const PLAYER_NAME_MAX = 40;

const NO_BRIDGE_TEXT =
  "This page only works inside the Ostrel launcher. Open the launcher app to play.";
const NO_BRIDGE_ERROR = Object.freeze({
  error: "IpcError",
  details: Object.freeze({ message: "no bridge: the page runs outside the launcher window" }),
});

const GAME_ICONS = /** @type {Record<string, string>} */ ({
  ostrel: "./img/icon-ostrel.png",
  bava: "./img/icon-bava.png",
});

/**
 * @typedef {object} GameBrand
 * @property {string | null} logo
 * @property {string} tagline
 * @property {string} site
 * @property {string} siteUrl
 * @property {string} discordUrl
 * @property {string} discordLabel
 */

/** @type {Record<string, GameBrand>} */
const GAME_BRAND = {
  ostrel: {
    logo: "./img/logo-ostrel.png",
    tagline: "CLIMB HIGHER THAN THE STORM",
    site: "ostrelgames.com",
    siteUrl: "https://ostrelgames.com/",
    discordUrl: "https://discord.gg/ostrel",
    discordLabel: "Join the Ostrel Discord",
  },
  bava: {
    logo: null,
    tagline: "",
    site: "bava.ostrelgames.com",
    siteUrl: "https://bava.ostrelgames.com/",
    discordUrl: "https://discord.gg/bava",
    discordLabel: "Join the Bava Discord",
  },
};
const FIRST_GAME = "ostrel";

/** @type {Record<string, string>} */
const ACTION_ICON = { install: "download", update: "download", play: "play", retry: "retry" };

const STILL_OPEN_TEXT =
  "The game is still open. If it is asking whether to quit, answer in the game window. Force close shuts it without asking.";
const CROSS_PATH = "M6 6l12 12M18 6L6 18";

/** @type {{ id: string, minutes: number | null }[]} */
const POLL_OPTIONS = [
  { id: "set-poll-30", minutes: 30 },
  { id: "set-poll-60", minutes: 60 },
  { id: "set-poll-120", minutes: 120 },
  { id: "set-poll-manual", minutes: null },
];

/** @type {Record<string, number>} */
const POLL_ARROW_STEPS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

const LAUNCHER_UPDATED_TEXT =
  "The launcher has been updated and is restarting. If it doesn’t, close it and open it again.";

/**
 * The window's own buttons, as the entry script builds them from the window's commands.
 * @typedef {object} WindowControls
 * @property {() => Promise<unknown>} minimize
 * @property {() => Promise<unknown>} toggleMaximize
 * @property {() => Promise<unknown>} close
 * @property {() => Promise<boolean>} isMaximized
 * @property {(handler: (event: unknown) => void) => Promise<unknown>} [onResized]
 */

/**
 * @typedef {object} BootOptions
 * @property {Document} document
 * @property {(name: string, args?: any) => Promise<any>} [invoke]
 * @property {(event: string, handler: (event: any) => void) => Promise<() => void>} [listen]
 * @property {(path: string) => string} [convertFileSrc]
 * @property {number} [slowStartHintMs]
 * @property {{ writeText: (text: string) => Promise<void> } | null} [clipboard]
 * @property {number} [runningPollMs]
 * @property {number} [launcherUpdatePollMs]
 * @property {number} [launcherHandoverWaitMs]
 * @property {WindowControls} [windowControls]
 */

// ---------------------------------------------------------------------------------------------
// Pure texts

/**
 * The age of the cached news, in whole units.
 * @param {unknown} cacheTimestampSec Unix seconds of the cached feed
 * @param {number} [nowMs]
 */
export function formatNewsAge(cacheTimestampSec, nowMs = Date.now()) {
  if (typeof cacheTimestampSec !== "number" || !Number.isFinite(cacheTimestampSec)) {
    return "Never updated.";
  }
  if (cacheTimestampSec <= 0) return "Never updated.";
  const age = Math.max(0, Math.floor(nowMs / 1000) - Math.floor(cacheTimestampSec));
  if (age < 60) return `Last updated: ${age}s ago.`;
  const minutes = Math.floor(age / 60);
  if (minutes < 60) return `Last updated: ${minutes}m ago.`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `Last updated: ${hours}h ago.`;
  return `Last updated: ${Math.floor(hours / 24)}d ago.`;
}

/**
 * A game's display name: its own name, or one made from its id.
 * @param {unknown} game
 */
export function displayName(game) {
  const record = /** @type {{ id?: unknown, name?: unknown }} */ (
    game && typeof game === "object" ? game : {}
  );
  const id = typeof record.id === "string" ? record.id : "";
  const name = typeof record.name === "string" && record.name.trim() ? record.name : id;
  if (name !== id) return name;
  return id
    .split(/[-_\s]+/)
    .filter((piece) => piece.length > 0)
    .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
    .join(" ");
}

/**
 * A channel's label: its id with the first character upper-cased.
 * @param {unknown} channel
 */
export function channelLabel(channel) {
  if (channel === undefined || channel === null) return "";
  const text = String(channel);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** @param {unknown} value */
function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** @param {unknown} value @returns {any[]} */
function listOf(value) {
  return Array.isArray(value) ? value : [];
}

/** @param {unknown} value */
function textOf(value) {
  return typeof value === "string" ? value : "";
}

/** @param {unknown} error */
function errorMessage(error) {
  if (isRecord(error) && typeof (/** @type {any} */ (error).message) === "string") {
    return /** @type {any} */ (error).message;
  }
  return String(error);
}

/** @param {number} n @param {string} word */
function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// A failed update check is cached as the technical rendering only; this puts back the error
// value that rendering came from, so the player sentence and the technical text are the same
// as for the original failure.
/** @param {any} marker */
function failureFromMarker(marker) {
  const rendering = isRecord(marker) ? marker.error : marker;
  if (!isRecord(rendering)) return rendering;
  const code = textOf(rendering.code) || "Unknown";
  const text = textOf(rendering.text);
  if (rendering.notImplemented === true) {
    /** @type {Record<string, unknown>} */
    const details = {};
    if (typeof rendering.command === "string") details.command = rendering.command;
    if (typeof rendering.workOrder === "string") details.work_order = rendering.workOrder;
    return { error: "NotImplemented", details };
  }
  if (code === "Unknown") return text.startsWith("Error: ") ? text.slice(7) : text;
  const prefix = `${code}: `;
  const detail = text.startsWith(prefix) ? text.slice(prefix.length) : "";
  return { error: code, details: detail ? { message: detail } : {} };
}

// The daemon answered, but its last check of the target failed with nothing on offer: the channel
// stays hidden, yet "up to date" would be untrue.
/** @param {any} entry */
function checkFailed(entry) {
  return isRecord(entry) && !entry.error && entry.rollout_verdict === "check_failed";
}

/** The character's name from a game window title "{game} - {character}". @param {unknown} title */
function playerFromTitle(title) {
  if (typeof title !== "string") return "";
  const at = title.lastIndexOf(" - ");
  if (at < 0) return "";
  return title
    .slice(at + 3)
    .trim()
    .slice(0, PLAYER_NAME_MAX);
}

/** @param {any} inst */
function instanceStateText(inst) {
  switch (inst?.status) {
    case "running":
      return "Running";
    case "starting":
      return "Starting…";
    case "crashed":
      return "Closed unexpectedly";
    default:
      return "Closed";
  }
}

/** @param {any} inst */
function instanceTip(inst) {
  return `${inst?.game} / ${inst?.channel} — ${inst?.instance_id} (pid ${inst?.pid}, ${inst?.status})`;
}

/** @param {any} inst */
function isActive(inst) {
  return inst?.status === "running" || inst?.status === "starting";
}

/** @param {unknown} state */
function selfUpdateText(state) {
  switch (state) {
    case "up-to-date":
      return "The launcher is up to date.";
    case "update-available":
      return "A launcher update is available.";
    case "check-failed":
      return "Couldn’t check for a launcher update. Check your connection and try again.";
    case "skipped-dev-run":
      return "Launcher updates are turned off for this development build.";
    case "applying":
      return "Updating the launcher…";
    case "rolled-back":
      return "The launcher update didn’t work, so the previous version was kept.";
    default:
      return `Launcher update: ${state}.`;
  }
}

/** @param {unknown} version */
function versionPhrase(version) {
  return typeof version === "string" && version ? `version ${version}` : "a newer version";
}

/** @param {any} res */
function isRequiredUpdate(res) {
  return isRecord(res) && res.state === "update-available" && res.required === true;
}

/** @param {any} res */
function candidateOf(res) {
  return typeof res?.candidate_version === "string" ? res.candidate_version : null;
}

// ---------------------------------------------------------------------------------------------
// The page

/**
 * Starts the page.
 * @param {BootOptions} options
 */
export function boot(options) {
  const doc = options.document;
  const win = doc.defaultView;
  const hasInvoke = typeof options.invoke === "function";
  const listen = typeof options.listen === "function" ? options.listen : undefined;
  const convertFileSrc =
    typeof options.convertFileSrc === "function" ? options.convertFileSrc : undefined;
  const slowStartHintMs = options.slowStartHintMs ?? SLOW_START_HINT_MS;
  const runningPollMs = options.runningPollMs ?? RUNNING_POLL_MS;
  const launcherUpdatePollMs = options.launcherUpdatePollMs ?? LAUNCHER_UPDATE_POLL_MS;
  const launcherHandoverWaitMs = options.launcherHandoverWaitMs ?? LAUNCHER_HANDOVER_WAIT_MS;
  const nav = /** @type {any} */ (win?.navigator);
  const clipboard =
    options.clipboard !== undefined ? options.clipboard : nav ? nav.clipboard ?? null : null;

  // --- elements ---------------------------------------------------------------------------

  /** @param {string} id @returns {any} */
  const $ = (id) => doc.getElementById(id);
  /** @param {string | Element | null | undefined} target @returns {any} */
  const elementOf = (target) => (typeof target === "string" ? $(target) : target ?? null);
  /** @param {string | Element | null} target @param {boolean} hidden */
  const setHidden = (target, hidden) => {
    const node = elementOf(target);
    if (node) node.hidden = hidden;
  };
  /** @param {string | Element | null} target @param {string} text */
  const setText = (target, text) => {
    const node = elementOf(target);
    if (node) node.textContent = text;
  };
  /** @param {string | Element | null} target @param {string} text */
  const setTip = (target, text) => {
    const node = elementOf(target);
    if (node) node.setAttribute("title", text || "");
  };
  /** @param {string | Element | null} target @param {boolean} disabled */
  const setDisabled = (target, disabled) => {
    const node = elementOf(target);
    if (node) node.disabled = disabled;
  };
  /** @param {string} tag @param {string} [className] @param {string} [text] @returns {any} */
  const make = (tag, className, text) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const crossIcon = () => lineIcon(doc, CROSS_PATH);
  /** @param {string | Element | null} target @param {string} className */
  const setClass = (target, className) => {
    const node = elementOf(target);
    if (node) node.className = className;
  };
  /** @param {string | Element | null} target */
  const isShown = (target) => {
    const node = elementOf(target);
    return Boolean(node) && !node.hidden;
  };
  /** @param {Element | null} node */
  const focusEl = (node) => {
    if (node && typeof (/** @type {any} */ (node).focus) === "function") {
      /** @type {any} */ (node).focus();
    }
  };
  /** @param {EventTarget | null} node @param {string} type @param {(event: any) => void} fn */
  const on = (node, type, fn) => {
    if (node) node.addEventListener(type, fn);
  };

  // --- shell, log and errors --------------------------------------------------------------

  const invoke = hasInvoke
    ? /** @type {(name: string, args?: any) => Promise<any>} */ (options.invoke)
    : () => Promise.reject(NO_BRIDGE_ERROR);
  const shell = createShell({ invoke });

  /** @param {string} text */
  function appendLog(text) {
    const log = $("event-log");
    if (!log) return;
    const row = make("div", "", `[${new Date().toLocaleTimeString()}] ${text}`);
    log.append(row);
    while (log.childElementCount > EVENT_LOG_LIMIT) log.firstElementChild?.remove();
    log.scrollTop = log.scrollHeight;
  }

  /**
   * @param {string | Element | null} target
   * @param {unknown} error
   * @param {string} [lead]
   */
  function reportError(target, error, lead = "") {
    const described = describeCoreError(error, { lead });
    const node = elementOf(target);
    if (node) {
      node.textContent = described.message;
      setTip(node, described.detail);
    }
    appendLog(`error: ${described.detail}`);
    return described;
  }

  /** @param {string | Element | null} target */
  function clearError(target) {
    const node = elementOf(target);
    if (!node) return;
    node.textContent = "";
    setTip(node, "");
  }

  /** @param {number} startMs */
  function secondsSince(startMs) {
    return `${((Date.now() - startMs) / 1000).toFixed(1)} s`;
  }

  // --- modal layers -----------------------------------------------------------------------

  let detailsOpener = /** @type {Element | null} */ (null);
  let gateOpener = /** @type {Element | null} */ (null);

  /** @param {boolean} inert */
  function setAppInert(inert) {
    const app = $("app");
    if (!app) return;
    app.inert = inert;
    if (inert) app.setAttribute("inert", "");
    else app.removeAttribute("inert");
  }

  const detailsOpen = () => isShown("details-dialog");
  const gateShown = () => isShown("update-gate");

  function openDetails() {
    const game = stageGameId;
    const status = game === null ? undefined : gameStatus.get(game);
    if (!status || !status.detail) return;
    setText("details-summary", status.text);
    setText("details-tech", status.detail);
    if (!detailsOpen()) detailsOpener = doc.activeElement;
    setHidden("details-dialog", false);
    setAppInert(true);
    focusEl($("details-card"));
  }

  /** @param {{ restoreFocus?: boolean }} [opts] */
  function closeDetails(opts = {}) {
    const restoreFocus = opts.restoreFocus ?? true;
    if (!detailsOpen()) return;
    setHidden("details-dialog", true);
    if (!gateShown()) setAppInert(false);
    if (restoreFocus) focusEl(detailsOpener);
    detailsOpener = null;
  }

  // --- clipboard --------------------------------------------------------------------------

  /** @param {string} text */
  async function copyText(text) {
    if (!clipboard || typeof clipboard.writeText !== "function") return false;
    try {
      await clipboard.writeText(text);
      return true;
    } catch (error) {
      appendLog(`copy failed: ${errorMessage(error)}`);
      return false;
    }
  }

  /** @type {Map<Element, ReturnType<typeof setTimeout>>} */
  const copiedTimers = new Map();
  /** @param {Element | null} button @param {Element | null} label @param {string} resting */
  function flashCopied(button, label, resting) {
    if (!button || !label) return;
    label.textContent = "Copied";
    button.classList.add("copied");
    const pending = copiedTimers.get(button);
    if (pending !== undefined) clearTimeout(pending);
    copiedTimers.set(
      button,
      setTimeout(() => {
        copiedTimers.delete(button);
        label.textContent = resting;
        button.classList.remove("copied");
      }, COPIED_FLASH_MS),
    );
  }

  // --- screens ----------------------------------------------------------------------------

  let currentSection = "general";

  /** @param {string} name */
  function showScreen(name) {
    const home = $("screen-home");
    const settings = $("screen-settings");
    if (!home || !settings) return;
    home.hidden = name !== "home";
    settings.hidden = name !== "settings";
    closeRunningMenu();
    if (name === "settings") focusEl($("settings-title"));
    else if (name === "home") focusEl($("open-settings"));
  }

  /** @param {string} section */
  function showSection(section) {
    currentSection = section;
    for (const name of SETTINGS_SECTIONS) {
      setHidden(`section-${name}`, name !== section);
      $(`settings-nav-${name}`)?.setAttribute("aria-current", name === section ? "page" : "false");
    }
    const formShown = section === "general" || section === "downloads";
    setHidden("settings-form", !formShown);
    setHidden("settings-savebar", !formShown);
  }

  function openSettingsScreen() {
    const staged = stageGame();
    const gameSelect = $("maint-verify-game");
    if (staged && gameSelect && gameSelect.value !== staged.id) {
      if (maintainGames.some((g) => g.id === staged.id)) {
        gameSelect.value = staged.id;
        syncMaintainChannels();
      }
    }
    const channel = staged ? heroChannelOf(staged) : null;
    const channelSelect = $("maint-verify-channel");
    if (channel !== null && channelSelect) {
      if ([...channelSelect.options].some((o) => o.value === channel)) channelSelect.value = channel;
    }
    showScreen("settings");
    showSection(currentSection);
  }

  // --- state of the home screen -----------------------------------------------------------

  /** @type {any[]} */
  let allGames = [];
  let gamesLoaded = false;
  let checksSettled = false;
  let gamesLoadSeq = 0;
  /** @type {Map<string, any>} */
  const updateCache = new Map();
  /** @type {Set<string>} */
  const everActionable = new Set();
  /** @type {{ id: string, name: string, channels: string[] }[]} */
  let stageGames = [];
  let stageSignature = "";
  let stagePhase = "";
  let stageGameId = /** @type {string | null} */ (null);
  let stageAuto = true;
  /** @type {Map<string, number>} */
  const checkGens = new Map();
  let newsDue = false;
  let lastNewsGame = /** @type {string | null} */ (null);

  // What the selector goes by: a failed check of a target that was never actionable counts as
  // nothing published.
  function visibleUpdates() {
    /** @type {Map<string, any>} */
    const view = new Map();
    for (const [key, entry] of updateCache) {
      view.set(key, isRecord(entry) && entry.error && !everActionable.has(key) ? null : entry);
    }
    return view;
  }

  // --- state of the stage, instances, news, settings and launcher update -----------------

  /** @type {Map<string, string>} */
  const heroChannels = new Map();
  /** @type {Map<string, any>} */
  const activity = new Map();
  let extraSlot = 0;
  /** @type {Map<string, number>} */
  const extraStarts = new Map();
  /** @type {Map<string, { text: string, kind: string, detail?: string, whileRunning?: boolean }>} */
  const gameStatus = new Map();

  /** @type {any[]} */
  let lastInstances = [];
  /** @type {Set<string>} */
  const forceOffered = new Set();
  /** @type {Set<string>} */
  const closingIds = new Set();
  /** @type {Map<string, { text: string, detail: string }>} */
  const instanceMsgs = new Map();
  /** @type {Set<string>} */
  const dismissedCrashes = new Set();
  let instancesLoadSeq = 0;
  let lastChipSignature = "";
  let lastMenuSignature = "";

  let newsGen = 0;
  let newsInflight = /** @type {{ game: string, gen: number, promise: Promise<boolean> } | null} */ (
    null
  );
  let newsFetching = /** @type {{ game: string, gen: number } | null} */ (null);
  let newsFeedFailed = false;
  let lastNewsAgeTs = 0;
  let displayedNewsGame = /** @type {string | null} */ (null);
  let newsAgeTimer = /** @type {ReturnType<typeof setInterval> | null} */ (null);

  let pollMinutes = /** @type {number | undefined} */ (undefined);
  /** @type {{ id: string, name: string, channels: string[] }[]} */
  let maintainGames = [];

  let launcherUpdateBusy = false;
  let launcherUpdateDone = false;
  let dismissedLauncherVersion = /** @type {string | null} */ (null);
  let pendingRequiredVersion = /** @type {string | null | undefined} */ (undefined);
  let launcherVersionAtStart = /** @type {string | null} */ (null);
  let launcherVersion = "";

  // --- catalogue and selection ------------------------------------------------------------

  /** @param {string} gameId */
  function nameOf(gameId) {
    const game = allGames.find((g) => g?.id === gameId);
    return displayName(game ?? { id: gameId });
  }

  function stageGame() {
    return stageGames.find((g) => g.id === stageGameId) ?? null;
  }

  /** @param {string} value */
  function makeOption(value) {
    const option = make("option", "", value);
    option.value = value;
    return option;
  }

  /** @param {string} channel */
  function makeChannelOption(channel) {
    const option = make("option", "", channelLabel(channel));
    option.value = channel;
    return option;
  }

  /** @param {{ id: string, name: string }} game */
  function gameIcon(game) {
    const src = GAME_ICONS[game.id];
    if (src) {
      const img = make("img");
      img.src = src;
      img.alt = "";
      return img;
    }
    const letter = (textOf(game.name) || textOf(game.id)).trim().charAt(0).toUpperCase() || "?";
    const mono = make("span", "mono", letter);
    mono.setAttribute("aria-hidden", "true");
    return mono;
  }

  /** @param {string} gameId @returns {string[]} */
  function activeChannelsOf(gameId) {
    return lastInstances.filter((i) => i?.game === gameId && isActive(i)).map((i) => i.channel);
  }

  /** @param {{ force?: boolean }} [opts] */
  function applyVisibility(opts = {}) {
    const force = opts.force === true;
    const updates = visibleUpdates();
    /** @type {{ id: string, name: string, channels: string[] }[]} */
    const list = [];
    for (const game of allGames) {
      if (!isRecord(game) || typeof game.id !== "string") continue;
      const running = activeChannelsOf(game.id);
      const channels = [...listOf(availableChannels(game, updates, running))];
      for (const channel of listOf(game.channels)) {
        if (!channels.includes(channel) && activity.has(updateKey(game.id, channel))) {
          channels.push(channel);
        }
      }
      if (channels.length > 0) list.push({ id: game.id, name: displayName(game), channels });
    }
    const signature = JSON.stringify(list);
    const phase = `${gamesLoaded}|${checksSettled}`;
    let wanted = stageGameId;
    if (stageAuto || !list.some((g) => g.id === wanted)) wanted = list[0]?.id ?? null;

    if (!force && signature === stageSignature && wanted === stageGameId) {
      if (list.length === 0 && phase !== stagePhase) stagePhase = phase;
      paintHero();
      return;
    }
    stageSignature = signature;
    stagePhase = phase;
    stageGames = list;
    stageGameId = wanted;
    renderGameSelect();
    paintHero();
    syncMaintainGames(stageGames);
    syncNewsControls();
    syncPalette();
    const game = newsGame();
    if ((newsDue && game !== null) || game !== lastNewsGame) {
      newsDue = false;
      lastNewsGame = game;
      void loadNews();
    }
  }

  function renderGameSelect() {
    const select = $("game-select");
    if (select) {
      // A single playable game is named in the header instead; the selector then holds nothing.
      const choices = stageGames.length >= 2 ? stageGames : [];
      const key = JSON.stringify(choices.map((g) => [g.id, g.name]));
      if (select.getAttribute("data-key") === key) {
        for (const button of select.querySelectorAll("button[data-game]")) {
          button.setAttribute(
            "aria-pressed",
            button.getAttribute("data-game") === stageGameId ? "true" : "false",
          );
        }
      } else {
        const focused = doc.activeElement;
        const focusedGame =
          focused && select.contains(focused) ? focused.getAttribute("data-game") : null;
        select.textContent = "";
        let refocus = null;
        for (const game of choices) {
          const button = make("button");
          button.type = "button";
          button.setAttribute("data-game", game.id);
          button.setAttribute("aria-pressed", game.id === stageGameId ? "true" : "false");
          const pill = make("span", "sel-pill");
          pill.setAttribute("aria-hidden", "true");
          const label = make("span", "sel-label");
          if (/^[A-Za-z0-9_-]+$/.test(game.id)) {
            label.style.setProperty("view-transition-name", `game-label-${game.id}`);
          }
          label.append(gameIcon(game), make("span", "", game.name));
          button.append(pill, label);
          on(button, "click", () => {
            if (game.id !== stageGameId) selectGame(game.id);
          });
          select.append(button);
          if (game.id === focusedGame) refocus = button;
        }
        select.setAttribute("data-key", key);
        if (refocus) focusEl(refocus);
      }
      select.hidden = stageGames.length < 2;
    }
    const single = stageGames.length === 1 ? stageGames[0] : null;
    setHidden("game-single", !single);
    if (single) {
      setText("game-single-name", single.name);
      const icon = $("game-single-icon");
      if (icon) {
        const src = GAME_ICONS[single.id];
        if (src) {
          icon.src = src;
          icon.hidden = false;
        } else {
          icon.removeAttribute("src");
          icon.hidden = true;
        }
      }
    }
    setHidden("header-rule", stageGames.length === 0);
  }

  /** @param {string} id */
  function selectGame(id) {
    if (!stageGames.some((g) => g.id === id)) return false;
    stageAuto = false;
    stageGameId = id;
    const change = () => {
      renderGameSelect();
      syncNewsControls();
      paintHero();
      syncPalette();
      lastNewsGame = id;
      void loadNews();
    };
    const transition = /** @type {any} */ (doc).startViewTransition;
    const reduced = win?.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
    if (typeof transition === "function" && !reduced && nav?.webdriver !== true) {
      transition.call(doc, change);
    } else {
      change();
    }
    return true;
  }

  function syncPalette() {
    if (stageGameId === null) return;
    $("app")?.setAttribute("data-game", stageGameId);
    $("overlays")?.setAttribute("data-game", stageGameId);
  }

  /** @param {string} gameId @param {string} channel */
  async function checkTarget(gameId, channel) {
    const key = updateKey(gameId, channel);
    const gen = (checkGens.get(key) ?? 0) + 1;
    checkGens.set(key, gen);
    const entry = await shell.checkOne(gameId, channel);
    if (checkGens.get(key) !== gen) return false;
    updateCache.set(key, entry);
    if (["install", "update", "play"].includes(channelState(entry))) everActionable.add(key);
    applyVisibility();
    return true;
  }

  async function loadGames() {
    clearError("games-error");
    const seq = ++gamesLoadSeq;
    /** @type {any[]} */
    let games;
    try {
      games = listOf(await shell.refreshGames());
    } catch (error) {
      if (seq !== gamesLoadSeq) return;
      gamesLoaded = true;
      checksSettled = true;
      applyVisibility();
      stageAuto = false;
      reportError("games-error", error, "Couldn’t load your games.");
      return;
    }
    if (seq !== gamesLoadSeq) return;
    allGames = games;
    gamesLoaded = true;
    checksSettled = false;
    newsDue = true;
    applyVisibility({ force: true });

    const passStart = Date.now();
    /** @type {Promise<string>[]} */
    const checks = [];
    for (const game of allGames) {
      if (!isRecord(game) || typeof game.id !== "string") continue;
      for (const channel of listOf(game.channels)) {
        const started = Date.now();
        checks.push(
          checkTarget(game.id, channel).then(() => `${game.id} ${channel} ${secondsSince(started)}`),
        );
      }
    }
    const entries = await Promise.all(checks);
    if (seq !== gamesLoadSeq) return;
    if (entries.length > 0) {
      appendLog(`update check: ${secondsSince(passStart)} (${entries.join(", ")})`);
    }
    checksSettled = true;
    applyVisibility();
    stageAuto = false;
    if (newsDue) {
      newsDue = false;
      lastNewsGame = newsGame();
      void loadNews();
    }
  }

  /** @param {any} snapshot */
  function seedFromSnapshot(snapshot) {
    let changed = false;
    for (const entry of listOf(snapshot?.updates)) {
      if (!isRecord(entry) || typeof entry.game !== "string" || typeof entry.channel !== "string") {
        continue;
      }
      const key = updateKey(entry.game, entry.channel);
      if (
        !everActionable.has(key) &&
        ["install", "update", "play"].includes(channelState(entry))
      ) {
        everActionable.add(key);
        changed = true;
      }
      if (!updateCache.has(key)) {
        updateCache.set(key, entry);
        changed = true;
      }
    }
    if (changed) applyVisibility();
  }

  /** @param {string} gameId @param {string} channel */
  async function refreshUpdate(gameId, channel) {
    if (!allGames.some((g) => g?.id === gameId)) return loadGames();
    return checkTarget(gameId, channel);
  }

  let checkNoteTimer = /** @type {ReturnType<typeof setTimeout> | null} */ (null);

  async function checkForUpdates() {
    const button = $("games-refresh");
    if (!button || button.disabled) return;
    if (checkNoteTimer !== null) clearTimeout(checkNoteTimer);
    checkNoteTimer = null;
    button.disabled = true;
    button.textContent = "Checking…";
    const note = $("games-refresh-status");
    setText(note, "");
    setTip(note, "");
    setClass(note, "check-note");
    try {
      await loadGames();
    } finally {
      button.disabled = false;
      button.textContent = "Check for updates";
    }
    const failed = textOf($("games-error")?.textContent) !== "";
    let waiting = 0;
    /** @type {unknown} */
    let firstFailure;
    for (const game of allGames) {
      if (!isRecord(game) || typeof game.id !== "string") continue;
      for (const channel of listOf(game.channels)) {
        const entry = updateCache.get(updateKey(game.id, channel));
        if (firstFailure === undefined && isRecord(entry) && (entry.error || checkFailed(entry))) {
          firstFailure = entry;
        }
      }
      const shown = listOf(availableChannels(game, updateCache, activeChannelsOf(game.id)));
      for (const channel of shown) {
        if (channelState(updateCache.get(updateKey(game.id, channel))) === "update") waiting += 1;
      }
    }
    if (!failed) {
      if (waiting === 0 && firstFailure !== undefined) {
        setClass(note, "check-note");
        if (checkFailed(firstFailure)) {
          setText(note, "Couldn’t check for updates. Check your connection and try again.");
        } else {
          reportError(note, failureFromMarker(firstFailure), "Couldn’t check for updates.");
        }
      } else if (waiting === 0) {
        setClass(note, "check-note ok");
        setText(note, "Everything is up to date.");
      } else {
        setClass(note, "check-note warn");
        setText(
          note,
          waiting === 1
            ? "An update is ready to install."
            : `${waiting} updates are ready to install.`,
        );
      }
    }
    checkNoteTimer = setTimeout(() => {
      checkNoteTimer = null;
      setText(note, "");
      setTip(note, "");
      setClass(note, "check-note");
    }, CHECK_NOTE_CLEAR_MS);
  }

  function applyScenePause() {
    doc.documentElement.classList.toggle("scene-paused", doc.hidden === true);
  }

  // --- play stage -------------------------------------------------------------------------

  /** @param {{ id: string, channels: string[] }} game */
  function heroChannelOf(game) {
    const chosen = heroChannels.get(game.id);
    if (chosen !== undefined && game.channels.includes(chosen)) return chosen;
    return game.channels[0] ?? null;
  }

  /**
   * @param {string} gameId
   * @param {{ text: string, kind: string, detail?: string, whileRunning?: boolean } | null} [status]
   */
  function setGameStatus(gameId, status) {
    if (status) gameStatus.set(gameId, status);
    else gameStatus.delete(gameId);
  }

  /** @param {string} gameId @param {string | null} channel */
  function describeTarget(gameId, channel) {
    const key = channel === null ? "" : updateKey(gameId, channel);
    const entry = channel === null ? undefined : updateCache.get(key);
    const state = channel === null ? "unavailable" : channelState(entry);
    const running = lastInstances.filter(
      (i) => i?.game === gameId && i?.channel === channel && isActive(i),
    ).length;
    const act = channel === null ? undefined : activity.get(key);
    const realEntry = isRecord(entry) && !entry.error;
    const d = {
      action: /** @type {string | null} */ (null),
      label: "Play",
      badge: "",
      summary: "",
      busy: act !== undefined,
      progress: /** @type {any} */ (null),
      canCancel: false,
      canAnother: false,
      running,
      build:
        realEntry && entry.current_version !== null && entry.current_version !== undefined
          ? String(entry.current_version)
          : "",
    };
    d.canAnother =
      (running > 0 || (extraStarts.get(key) ?? 0) > 0 || act?.stage === "starting") &&
      !(act !== undefined && act.stage !== "starting");
    if (act) {
      const verb = act.kind === "update" ? "Updating" : "Installing";
      if (act.stage === "checking") {
        d.label = "Checking…";
        d.summary = "Checking for updates…";
        d.progress = { label: d.summary, percent: null, detail: "", indeterminate: true };
      } else if (act.stage === "downloading" && act.view?.complete === true) {
        d.label = `${verb}…`;
        d.summary = "Verifying and installing…";
        d.progress = {
          label: d.summary,
          percent: 100,
          detail: formatProgressDetail(act.view),
          indeterminate: true,
        };
      } else if (act.stage === "downloading") {
        const pct = typeof act.view?.percent === "number" ? act.view.percent : null;
        d.label = pct === null ? `${verb}…` : `${verb} ${pct}%`;
        d.summary = act.kind === "update" ? "Downloading update" : "Downloading game files";
        d.progress = {
          label: d.summary,
          percent: pct,
          detail: act.view ? formatProgressDetail(act.view) : "",
          indeterminate: pct === null,
        };
        d.canCancel = true;
      } else if (act.stage === "starting") {
        const name = nameOf(gameId);
        d.label = "Starting…";
        d.summary = act.slow
          ? `Starting ${name}… The first start can take a few minutes.`
          : `Starting ${name}…`;
        d.progress = { label: d.summary, percent: null, detail: "", indeterminate: true };
      }
      return d;
    }
    if (running > 0) {
      d.label = "Playing";
      return d;
    }
    const table = /** @type {Record<string, [string | null, string, string, string]>} */ ({
      install: ["install", "Install", "Not installed", "Not installed yet"],
      update: ["update", "Update", "Update available", "An update is ready"],
      play: ["play", "Play", "Ready to play", "Ready to play"],
      unknown: [
        "retry",
        "Try again",
        "Can’t check for updates",
        "Couldn’t check for updates. Check your connection and try again.",
      ],
      pending: [null, "Play", "Checking…", "Checking for updates…"],
    });
    const row = table[state] ?? [null, "Play", "Not available", "Not available yet"];
    [d.action, d.label, d.badge, d.summary] = row;
    return d;
  }

  /** @param {ReturnType<typeof describeTarget>} d */
  function heroView(d) {
    const view = {
      pill: "",
      tone: "",
      label: d.label,
      icon: "",
      quiet: false,
      line: /** @type {{ text: string, kind: string } | null} */ (null),
    };
    if (d.busy) return view;
    if (d.running > 0) {
      view.icon = "live";
      view.quiet = true;
      view.label = "Playing";
      return view;
    }
    if (d.action) {
      view.pill = d.badge;
      view.icon = ACTION_ICON[d.action] ?? "";
      view.tone =
        d.action === "play" ? "ok" : d.action === "retry" ? "err" : "warn";
      if (d.action === "retry") view.line = { text: d.summary, kind: "err" };
      return view;
    }
    if (d.badge === "Checking…") {
      view.label = "Checking…";
      return view;
    }
    view.pill = d.badge;
    view.tone = "muted";
    view.label = d.summary;
    return view;
  }

  /** @param {any} progress */
  function paintHeroProgress(progress) {
    const prog = $("hero-prog");
    if (!prog) return;
    if (!progress) {
      prog.hidden = true;
      return;
    }
    prog.hidden = false;
    prog.className = progress.indeterminate ? "prog indet" : "prog";
    setText("hero-prog-label", progress.label);
    const known = typeof progress.percent === "number" && !progress.indeterminate;
    setText("hero-prog-pct", known ? `${progress.percent}%` : "");
    $("hero-prog-fill")?.style.setProperty(
      "--pw",
      typeof progress.percent === "number" ? `${progress.percent}%` : "100%",
    );
    setText("hero-prog-detail", progress.detail);
    if (known) prog.setAttribute("aria-valuenow", String(progress.percent));
    else prog.removeAttribute("aria-valuenow");
    const parts = [progress.label, known ? `${progress.percent}%` : "", progress.detail];
    prog.setAttribute("aria-valuetext", parts.filter((p) => p).join(", "));
  }

  /** @param {string} gameId */
  function communityLinkFor(gameId) {
    return GAME_BRAND[gameId]?.discordUrl || GAME_BRAND[FIRST_GAME].discordUrl;
  }

  /** @param {string} gameId */
  function paintBrand(gameId) {
    const brand = GAME_BRAND[gameId] ?? null;
    const logo = $("hero-logo");
    const hasLogo = Boolean(brand?.logo);
    if (logo) logo.hidden = !hasLogo;
    setClass("hero-title", hasLogo ? "stage-title sr-only" : "stage-title");
    const tagline = brand?.tagline ?? "";
    setText("hero-tagline", tagline);
    setHidden("hero-tagline", !tagline);
    const site = $("site-link");
    if (site) {
      site.hidden = !brand;
      if (brand) {
        site.href = brand.siteUrl;
        setText("site-link-text", brand.site);
      }
    }
    const discord = $("discord-link");
    if (discord) {
      discord.hidden = !brand?.discordUrl;
      if (brand?.discordUrl) {
        discord.href = brand.discordUrl;
        discord.setAttribute("aria-label", brand.discordLabel);
        setTip(discord, brand.discordLabel);
      }
    }
    setHidden("links-sep", !brand);
    const help = communityLinkFor(stageGameId ?? FIRST_GAME);
    for (const id of ["log-help", "details-help"]) {
      const link = $(id);
      if (link) link.href = help;
    }
  }

  /** @param {string} name */
  function paintHeroTitle(name) {
    const title = $("hero-title");
    if (!title) return;
    const words = name.split(/\s+/).filter((w) => w.length > 0);
    title.textContent = "";
    if (words.length === 0) {
      title.textContent = "Ostrel";
    } else if (words.length === 1) {
      title.textContent = words[0];
    } else {
      title.append(doc.createTextNode(`${words.slice(0, -1).join(" ")} `));
      title.append(make("em", "", words[words.length - 1]));
    }
  }

  /**
   * @param {{ id: string, channels: string[] }} game
   * @param {string | null} channel
   * @param {string} build
   * @param {boolean} busy
   */
  function paintChannelArea(game, channel, build, busy) {
    const area = $("hero-channel");
    if (!area) return false;
    const tail = build ? `Build ${build}` : "";
    if (game.channels.length >= 2) {
      const signature = JSON.stringify([game.id, game.channels]);
      let select = area.querySelector("select");
      let span = area.querySelector("span");
      if (!select || select.getAttribute("data-hero-channel") !== signature || !span) {
        const hadFocus = select !== null && doc.activeElement === select;
        area.textContent = "";
        select = make("select");
        select.setAttribute("aria-label", "Version");
        select.setAttribute("data-hero-channel", signature);
        for (const ch of game.channels) select.append(makeChannelOption(ch));
        on(select, "change", () => {
          heroChannels.set(game.id, select.value);
          paintHero();
        });
        span = make("span");
        area.append(select, span);
        if (hadFocus) focusEl(select);
      }
      if (channel !== null) select.value = channel;
      select.disabled = busy;
      span.textContent = tail ? ` · ${tail}` : "";
      return true;
    }
    area.textContent = tail;
    return tail !== "";
  }

  function paintHero() {
    if (!$("hero-title")) return;
    const game = stageGame();
    if (!game) {
      setHidden("hero", true);
      setHidden("games-empty", false);
      const looking = !gamesLoaded || !checksSettled;
      setText("games-empty-title", looking ? "Looking for games…" : "No games yet");
      setText(
        "games-empty-text",
        looking
          ? ""
          : "No games are available yet. They will show up here as soon as they are released.",
      );
      setHidden("games-empty-text", looking);
      setHidden("games-empty-bar", !looking);
      setText("hero-title", "Ostrel");
      paintBrand(FIRST_GAME);
      setClass("hero-pill", "pill");
      setText("hero-pill", "");
      setHidden("hero-pill", true);
      const area = $("hero-channel");
      if (area) area.textContent = "";
      const play = $("hero-play");
      if (play) {
        play.hidden = true;
        play.disabled = true;
        play.textContent = "Play";
        play.setAttribute("data-icon", "play");
      }
      for (const id of ["hero-new", "hero-cancel"]) {
        setHidden(id, true);
        setDisabled(id, true);
      }
      paintHeroProgress(null);
      setText("hero-status", "");
      setClass("hero-status", "hero-status");
      setTip("hero-status", "");
      setHidden("hero-status-line", true);
      setHidden("hero-details", true);
      paintInstances();
      return;
    }
    setHidden("hero", false);
    setHidden("games-empty", true);
    const channel = heroChannelOf(game);
    const d = describeTarget(game.id, channel);
    const view = heroView(d);
    paintHeroTitle(game.name);
    paintBrand(game.id);
    const pill = $("hero-pill");
    if (pill) {
      pill.hidden = !view.pill;
      pill.className = view.tone ? `pill tone-${view.tone}` : "pill";
      pill.textContent = view.pill;
    }
    const hasChannelArea = paintChannelArea(game, channel, d.build, d.busy);
    const play = $("hero-play");
    if (play) {
      play.hidden = false;
      play.textContent = view.label;
      play.setAttribute("data-icon", view.icon);
      play.className = view.quiet ? "btn-play quiet" : "btn-play";
      play.disabled = !d.action;
    }
    setHidden("hero-new", !d.canAnother);
    setDisabled("hero-new", !d.canAnother);
    setHidden("hero-cancel", !d.canCancel);
    setDisabled("hero-cancel", !d.canCancel);
    paintHeroProgress(d.progress);
    const message = d.busy ? null : gameStatus.get(game.id) ?? view.line;
    const status = $("hero-status");
    const text = message?.text ?? "";
    if (status) {
      status.textContent = text;
      status.className = message?.kind ? `hero-status ${message.kind}` : "hero-status";
      setTip(status, textOf(/** @type {any} */ (message)?.detail));
    }
    setHidden("hero-status-line", !text);
    setHidden(
      "hero-details",
      !(message?.kind === "err" && textOf(/** @type {any} */ (message)?.detail)),
    );
    setHidden("hero-pill-row", !view.pill && !hasChannelArea);
    paintInstances();
  }

  /** @param {string} gameId */
  function repaintGame(gameId) {
    if (gameId === stageGameId) paintHero();
  }

  /** @param {string} gameId @param {string | null} channel @param {{ another?: boolean }} [opts] */
  async function startPlay(gameId, channel, opts = {}) {
    if (!gameId || channel === null) return;
    if (opts.another) return launchAnother(gameId, channel);
    const key = updateKey(gameId, channel);
    if (activity.has(key)) return;
    stageAuto = false;
    const state = channelState(updateCache.get(key));
    const record = {
      stage: "checking",
      kind: state === "install" ? "install" : state === "update" ? "update" : "play",
      view: /** @type {any} */ (null),
      slow: false,
      tracker: createProgressTracker(),
    };
    activity.set(key, record);
    setGameStatus(gameId, null);
    repaintGame(gameId);
    let slowTimer = /** @type {ReturnType<typeof setTimeout> | null} */ (null);
    const name = nameOf(gameId);
    try {
      await shell.play({
        game: gameId,
        channel,
        /** @param {string} stage */
        onStage: (stage) => {
          record.stage = stage;
          if (stage === "downloading" && record.kind === "play") record.kind = "update";
          if (stage === "starting" && slowTimer === null) {
            slowTimer = setTimeout(() => {
              if (activity.get(key) !== record) return;
              record.slow = true;
              repaintGame(gameId);
            }, slowStartHintMs);
          }
          repaintGame(gameId);
        },
        /** @param {string} type @param {unknown} data */
        onProgress: (type, data) => {
          if (type !== "DownloadProgress") return;
          record.view = record.tracker.update(data);
          repaintGame(gameId);
        },
      });
      setGameStatus(gameId, { text: `${name} is running.`, kind: "ok", whileRunning: true });
    } catch (error) {
      const rendering = formatCoreError(error);
      if (rendering.code === "Cancelled") {
        setGameStatus(gameId, { text: "Download cancelled.", kind: "" });
        appendLog(`cancelled: ${rendering.text}`);
      } else {
        const lead =
          record.stage === "downloading"
            ? `Couldn’t ${record.kind === "update" ? "update" : "install"} ${name}.`
            : `Couldn’t start ${name}.`;
        const described = reportError(null, error, lead);
        setGameStatus(gameId, { text: described.message, kind: "err", detail: described.detail });
      }
    } finally {
      if (slowTimer !== null) clearTimeout(slowTimer);
      activity.delete(key);
      repaintGame(gameId);
      void loadInstances();
    }
  }

  /** @param {string} gameId @param {string} channel */
  async function launchAnother(gameId, channel) {
    const key = updateKey(gameId, channel);
    const act = activity.get(key);
    if (act && act.stage !== "starting") return;
    stageAuto = false;
    extraStarts.set(key, (extraStarts.get(key) ?? 0) + 1);
    const name = nameOf(gameId);
    setGameStatus(gameId, { text: `Starting another ${name}…`, kind: "" });
    repaintGame(gameId);
    extraSlot += 1;
    try {
      await shell.launchNow({ game: gameId, channel, slot: `extra-${extraSlot}` });
      if (gameStatus.get(gameId)?.kind !== "err") {
        setGameStatus(gameId, { text: `${name} is running.`, kind: "ok", whileRunning: true });
      }
    } catch (error) {
      const described = reportError(null, error, `Couldn’t start ${name}.`);
      setGameStatus(gameId, { text: described.message, kind: "err", detail: described.detail });
    } finally {
      const left = (extraStarts.get(key) ?? 1) - 1;
      if (left > 0) extraStarts.set(key, left);
      else extraStarts.delete(key);
      repaintGame(gameId);
      void loadInstances();
    }
  }

  async function cancelDownload() {
    const game = stageGame();
    if (!game) return;
    const channel = heroChannelOf(game);
    if (channel === null) return;
    setDisabled("hero-cancel", true);
    try {
      const answer = await shell.cancelActiveInstall(game.id, channel);
      if (answer !== null && answer !== undefined) {
        const result = answer?.cancelled === true ? "cancelled" : "not cancelled";
        const message = typeof answer?.message === "string" ? ` (${answer.message})` : "";
        appendLog(`cancel requested: ${result}${message}`);
      }
    } catch (error) {
      reportError(null, error);
    }
    repaintGame(game.id);
  }

  // --- running instances ------------------------------------------------------------------

  /** @param {any} inst @param {any[]} instances */
  function windowName(inst, instances) {
    let name = playerFromTitle(inst?.window_title);
    if (!name) {
      const same = instances.filter((i) => i?.game === inst?.game && (isActive(i) || i === inst));
      name = `Window ${Math.max(1, same.indexOf(inst) + 1)}`;
    }
    const game = allGames.find((g) => g?.id === inst?.game);
    if (game && listOf(game.channels)[0] !== inst?.channel) {
      name += ` (${channelLabel(inst?.channel)})`;
    }
    return name;
  }

  /** @param {any} inst @param {any[]} instances */
  function windowState(inst, instances) {
    const id = textOf(inst?.instance_id);
    const crashed = inst?.status === "crashed";
    const closing = closingIds.has(id);
    const forced = !closing && forceOffered.has(id);
    const starting = inst?.status === "starting";
    const tone = crashed
      ? "tone-err"
      : forced
        ? "tone-warn"
        : closing || starting
          ? "tone-muted"
          : "tone-ok";
    return {
      inst,
      id,
      name: windowName(inst, instances),
      crashed,
      closing,
      forced,
      starting,
      msg: instanceMsgs.get(id),
      tone,
    };
  }

  /** @param {ReturnType<typeof windowState>} w */
  function windowSignature(w) {
    return [
      w.id,
      w.inst?.game,
      w.inst?.channel,
      w.inst?.pid,
      w.inst?.status,
      w.name,
      w.closing,
      w.forced,
      w.msg?.text ?? "",
    ];
  }

  /** @param {Element} node @param {any} inst */
  function instanceData(node, inst) {
    node.setAttribute("data-instance-id", textOf(inst?.instance_id));
    node.setAttribute("data-game", String(inst?.game ?? ""));
    node.setAttribute("data-channel", String(inst?.channel ?? ""));
    node.setAttribute("data-pid", String(inst?.pid ?? ""));
    node.setAttribute("data-status", String(inst?.status ?? ""));
    setTip(node, instanceTip(inst));
  }

  // Rebuilding a container under a keyboard user must not drop their focus: the control of the
  // same window and role takes it back when it still exists.
  /** @param {Element} container */
  function focusedControl(container) {
    const focused = doc.activeElement;
    if (!focused || !container.contains(focused)) return null;
    const holder = focused.closest("[data-instance-id]");
    const role = ["data-focus", "data-close", "data-force", "data-dismiss", "data-show"].find((a) =>
      focused.hasAttribute(a),
    );
    return holder ? { id: holder.getAttribute("data-instance-id"), role } : null;
  }

  /** @param {Element} container @param {{ id: string | null, role?: string } | null} was */
  function restoreControlFocus(container, was) {
    if (!was || was.id === null) return;
    for (const holder of container.querySelectorAll("[data-instance-id]")) {
      if (holder.getAttribute("data-instance-id") !== was.id) continue;
      const target =
        (was.role && holder.querySelector(`[${was.role}]`)) ||
        holder.querySelector("button:not([disabled])");
      if (target) focusEl(target);
      return;
    }
  }

  /**
   * One button of a window's chip or row; `marker` names its role for focus keeping and support.
   * @param {string} className
   * @param {string} marker
   * @param {() => void} action
   * @param {{ text?: string, label?: string, tip?: string, cross?: boolean }} look
   */
  function windowButton(className, marker, action, look) {
    const button = make("button", className, look.text);
    button.type = "button";
    button.setAttribute(marker, "");
    if (look.label) button.setAttribute("aria-label", look.label);
    if (look.tip) setTip(button, look.tip);
    if (look.cross) button.append(crossIcon());
    on(button, "click", action);
    return button;
  }

  /** @param {ReturnType<typeof windowState>} w */
  function makeChip(w) {
    const chip = make("div", `chip ${w.tone}`);
    chip.setAttribute("data-instance-id", w.id);
    setTip(chip, instanceTip(w.inst));
    const mainName = w.crashed ? `${w.name} closed unexpectedly` : `Bring ${w.name} to the front`;
    const main = windowButton("chip-main", "data-focus", () => void showInstance(w.inst), {
      label: mainName,
      tip: mainName,
    });
    main.disabled = w.closing || w.crashed;
    main.append(make("span", "dot"), make("span", "", w.name));
    const sub = w.closing
      ? "Closing…"
      : w.forced
        ? "Still open"
        : w.crashed
          ? "Closed unexpectedly"
          : w.starting
            ? "Starting…"
            : "";
    if (sub) main.append(make("span", "chip-sub", `· ${sub}`));
    chip.append(main);
    const close = () => void closeInstance(w.inst);
    if (w.crashed) {
      const dismiss = () => {
        dismissedCrashes.add(w.id);
        paintInstances();
      };
      const label = `Dismiss ${w.name}`;
      chip.append(windowButton("chip-x", "data-dismiss", dismiss, { label, tip: label, cross: true }));
    } else if (w.forced) {
      const label = `Force close ${w.name}`;
      chip.append(windowButton("chip-force", "data-force", close, { text: "Force close", label }));
    } else if (!w.closing) {
      const label = `Close ${w.name}`;
      chip.append(windowButton("chip-x", "data-close", close, { label, tip: label, cross: true }));
    }
    return chip;
  }

  /** @param {ReturnType<typeof windowState>} w */
  function makeRunRow(w) {
    const row = make("li", `run-item ${w.tone}`);
    instanceData(row, w.inst);
    const text = make("div", "run-text");
    const name = make("span", "run-name", w.name);
    name.setAttribute("data-name", "");
    const subText = w.msg
      ? w.msg.text
      : w.closing
        ? "Closing…"
        : w.forced
          ? "Still open — it may be asking whether to quit"
          : instanceStateText(w.inst);
    const sub = make("span", w.msg ? "run-sub err" : "run-sub", subText);
    sub.setAttribute("data-sub", "");
    setTip(sub, w.msg?.detail ?? "");
    text.append(name, sub);
    row.append(make("span", "dot"), text);
    const close = () => void closeInstance(w.inst);
    if (!w.starting && !w.closing) {
      const show = () => void showInstance(w.inst);
      row.append(windowButton("run-btn", "data-show", show, { text: "Show window" }));
    }
    if (w.forced) {
      row.append(windowButton("run-btn force", "data-force", close, { text: "Force close" }));
    } else if (!w.closing) {
      const label = `Close ${w.name}`;
      row.append(windowButton("run-x", "data-close", close, { label, tip: label, cross: true }));
    }
    return row;
  }

  function paintInstances() {
    const windows = lastInstances.map((inst) => windowState(inst, lastInstances));
    const active = windows.filter((w) => isActive(w.inst));

    const chipsBox = $("hero-windows");
    if (chipsBox) {
      const chipWindows = windows.filter(
        (w) =>
          w.inst?.game === stageGameId &&
          (isActive(w.inst) || (w.crashed && !dismissedCrashes.has(w.id))),
      );
      const signature = JSON.stringify([stageGameId, chipWindows.map(windowSignature)]);
      if (signature !== lastChipSignature) {
        lastChipSignature = signature;
        const was = focusedControl(chipsBox);
        chipsBox.textContent = "";
        for (const w of chipWindows) chipsBox.append(makeChip(w));
        chipsBox.hidden = chipWindows.length === 0;
        restoreControlFocus(chipsBox, was);
        const note = $("hero-windows-note");
        const withMsg = chipWindows.find((w) => w.msg);
        if (chipWindows.some((w) => w.forced)) {
          setText(note, STILL_OPEN_TEXT);
          setClass(note, "windows-note");
          setTip(note, "");
        } else if (withMsg?.msg) {
          setText(note, withMsg.msg.text);
          setClass(note, "windows-note err");
          setTip(note, withMsg.msg.detail);
        } else {
          setText(note, "");
          setClass(note, "windows-note");
          setTip(note, "");
        }
      }
    }

    const list = $("instances-list");
    if (list) {
      const gamesSig = allGames.map((g) => [g?.id, g?.channels]);
      const signature = JSON.stringify([windows.map(windowSignature), gamesSig]);
      if (signature !== lastMenuSignature) {
        lastMenuSignature = signature;
        const was = focusedControl(list);
        list.textContent = "";
        /** @type {Map<string, any>} */
        const groups = new Map();
        for (const w of active) {
          const gameId = String(w.inst?.game ?? "");
          let items = groups.get(gameId);
          if (!items) {
            const group = make("li", "run-group");
            group.setAttribute("data-group", gameId);
            const head = make("div", "run-group-head");
            const name = nameOf(gameId);
            head.append(gameIcon({ id: gameId, name }), make("span", "", name.toUpperCase()));
            items = make("ul", "run-items");
            group.append(head, items);
            list.append(group);
            groups.set(gameId, items);
          }
          items.append(makeRunRow(w));
        }
        for (const w of windows) {
          if (isActive(w.inst)) continue;
          const ended = make(
            "li",
            "ended",
            `${nameOf(String(w.inst?.game ?? ""))} — ${instanceStateText(w.inst)}`,
          );
          ended.hidden = true;
          instanceData(ended, w.inst);
          list.append(ended);
        }
        restoreControlFocus(list, was);
      }
      setHidden("instances-empty", active.length > 0);
      setText("running-count", active.length > 0 ? `${active.length} open` : "");
    }

    setText("running-label", active.length > 0 ? `Running · ${active.length}` : "Running");
    setClass("running-dot", active.length > 0 ? "dot on" : "dot");
  }

  async function loadInstances() {
    clearError("instances-error");
    const seq = ++instancesLoadSeq;
    let instances;
    try {
      instances = listOf(await shell.refreshInstances());
    } catch (error) {
      if (seq === instancesLoadSeq) {
        reportError("instances-error", error, "Couldn’t check which games are running.");
      }
      return;
    }
    if (seq !== instancesLoadSeq) return;
    const previous = lastInstances;
    lastInstances = instances;
    const activeGames = (/** @type {any[]} */ list) =>
      new Set(list.filter(isActive).map((i) => i?.game));
    const before = activeGames(previous);
    const now = activeGames(instances);
    for (const [gameId, status] of [...gameStatus]) {
      if (status.whileRunning && before.has(gameId) && !now.has(gameId)) gameStatus.delete(gameId);
    }
    const activeIds = new Set(instances.filter(isActive).map((i) => i?.instance_id));
    for (const id of [...forceOffered]) if (!activeIds.has(id)) forceOffered.delete(id);
    const listedIds = new Set(instances.map((i) => i?.instance_id));
    for (const id of [...instanceMsgs.keys()]) if (!listedIds.has(id)) instanceMsgs.delete(id);
    paintInstances();
    applyVisibility();
  }

  /** @param {any} inst */
  async function closeInstance(inst) {
    const id = textOf(inst?.instance_id);
    if (!id || closingIds.has(id)) return;
    const force = forceOffered.has(id);
    instanceMsgs.delete(id);
    closingIds.add(id);
    paintInstances();
    try {
      const answer = await shell.stopInstance(id, force);
      if (answer?.stopped === false) forceOffered.add(id);
      else forceOffered.delete(id);
      closingIds.delete(id);
      void loadInstances();
    } catch (error) {
      closingIds.delete(id);
      const described = reportError(null, error, "Couldn’t close the game.");
      instanceMsgs.set(id, { text: described.message, detail: described.detail });
    }
    paintInstances();
  }

  /** @param {any} inst */
  async function showInstance(inst) {
    const id = textOf(inst?.instance_id);
    if (!id) return;
    instanceMsgs.delete(id);
    paintInstances();
    try {
      const answer = await shell.focusInstance(id);
      if (!answer || answer.focused !== true) {
        instanceMsgs.set(id, {
          text: "Couldn’t bring the game window to the front. It is still running.",
          detail: "",
        });
      }
    } catch (error) {
      const described = reportError(null, error, "Couldn’t show the game window.");
      instanceMsgs.set(id, { text: described.message, detail: described.detail });
    }
    paintInstances();
  }

  const runningMenuOpen = () => isShown("running-menu");

  function closeRunningMenu() {
    if (!runningMenuOpen()) return;
    setHidden("running-menu", true);
    $("running-toggle")?.setAttribute("aria-expanded", "false");
  }

  function toggleRunningMenu() {
    if (runningMenuOpen()) {
      closeRunningMenu();
      return;
    }
    setHidden("running-menu", false);
    $("running-toggle")?.setAttribute("aria-expanded", "true");
    void loadInstances();
  }

  /** @param {any} envelope */
  function onCoreEvent(envelope) {
    const event = isRecord(envelope?.event) ? envelope.event : {};
    const data = isRecord(event.data) ? event.data : {};
    switch (event.type) {
      case "InstanceCrashed": {
        const inst = lastInstances.find((i) => i?.instance_id === data.instance_id);
        if (inst) {
          setGameStatus(inst.game, {
            text: `${nameOf(inst.game)} closed unexpectedly.`,
            kind: "err",
            detail: instanceTip({ ...inst, status: "crashed" }),
          });
          repaintGame(inst.game);
        }
        void loadInstances();
        break;
      }
      case "InstanceStarted":
      case "InstanceStopped":
      case "ReconciliationComplete":
        void loadInstances();
        break;
      case "UpdateAvailable":
      case "UpdateInstalled":
        if (typeof data.game === "string" && typeof data.channel === "string") {
          refreshUpdate(data.game, data.channel).catch(() => {});
        }
        break;
      default:
        break;
    }
  }

  // --- news -------------------------------------------------------------------------------

  function newsGame() {
    return stageGameId;
  }

  function newsChecking() {
    return (
      newsFetching !== null && newsFetching.gen === newsGen && newsFetching.game === newsGame()
    );
  }

  /** @param {unknown} sec */
  function formatPostDate(sec) {
    if (typeof sec !== "number" || !Number.isFinite(sec) || sec <= 0) return "";
    const date = new Date(sec * 1000);
    /** @type {Intl.DateTimeFormatOptions} */
    const form = { day: "numeric", month: "short" };
    if (date.getFullYear() !== new Date().getFullYear()) form.year = "numeric";
    return new Intl.DateTimeFormat("en-GB", form).format(date).toUpperCase();
  }

  /** @param {any[]} items */
  function renderBanner(items) {
    const titles = items.map((item) => textOf(item?.title));
    setText("important-banner", titles.join(" · "));
    setHidden("important-notice", items.length === 0);
  }

  function renderNewsStatus() {
    setText("news-status", formatNewsAge(lastNewsAgeTs));
  }

  function startNewsAgeTimer() {
    if (newsAgeTimer !== null) return;
    newsAgeTimer = setInterval(() => {
      if (lastNewsAgeTs > 0) renderNewsStatus();
    }, NEWS_AGE_TICK_MS);
  }

  function clearNews() {
    const list = $("news-list");
    if (list) list.textContent = "";
    renderBanner([]);
    lastNewsAgeTs = 0;
    setText("news-status", "");
    paintNewsPanel();
  }

  function paintNewsCheck() {
    const usable = stageGames.length > 0;
    const checking = newsChecking();
    const label = checking ? "Checking for new posts…" : "Check for new posts";
    const fetch = $("news-fetch");
    if (fetch) {
      fetch.disabled = !usable || checking;
      fetch.classList.toggle("is-loading", checking);
      fetch.setAttribute("aria-busy", checking ? "true" : "false");
      fetch.setAttribute("aria-label", label);
      setTip(fetch, label);
    }
    const emptyFetch = $("news-empty-fetch");
    if (emptyFetch) {
      emptyFetch.disabled = !usable || checking;
      emptyFetch.setAttribute("aria-busy", checking ? "true" : "false");
      emptyFetch.textContent = label;
    }
  }

  function paintNewsPanel() {
    const game = newsGame();
    const count = $("news-list")?.childElementCount ?? 0;
    const failed = textOf($("news-error")?.textContent) !== "";
    const offline = game !== null && count === 0 && failed;
    setHidden("news-offline", !offline);
    setHidden("news-error", offline);
    const noGames = game === null && gamesLoaded && checksSettled;
    const empty = !offline && count === 0 && ((game !== null && displayedNewsGame === game) || noGames);
    setHidden("news-empty", !empty);
    setText(
      "news-empty-text",
      game !== null
        ? `New posts for ${nameOf(game)} will show up here.`
        : "News will show up here once a game is out.",
    );
    setHidden("news-empty-fetch", game === null);
    paintNewsCheck();
    const brand = game !== null ? GAME_BRAND[game] : undefined;
    const all = $("news-all");
    if (all) {
      all.hidden = !(count > 0 && brand);
      if (brand) {
        all.href = brand.siteUrl;
        setText("news-all-site", brand.site);
      }
    }
  }

  function syncNewsControls() {
    setDisabled("news-refresh", stageGames.length === 0);
    const staged = stageGame();
    setText("news-heading", staged ? staged.name : "");
    paintNewsPanel();
  }

  /** @param {string} game @param {number} gen */
  async function renderNewsFor(game, gen) {
    const stale = () => gen !== newsGen || game !== newsGame();
    let news;
    let important;
    try {
      [news, important] = await Promise.all([
        shell.refreshNews(game, NEWS_LIMIT),
        shell.refreshImportant(game),
      ]);
    } catch (error) {
      if (stale()) return false;
      reportError("news-error", error, "Couldn’t load the news.");
      renderNewsStatus();
      paintNewsPanel();
      return false;
    }
    if (stale()) return false;
    renderBanner(listOf(important?.items));
    const list = $("news-list");
    if (list) list.textContent = "";
    lastNewsAgeTs =
      typeof news?.last_updated === "number" && Number.isFinite(news.last_updated)
        ? news.last_updated
        : 0;
    displayedNewsGame = game;
    renderNewsStatus();
    startNewsAgeTimer();
    listOf(news?.items).forEach((item, index) => {
      const path = textOf(item?.image_cache_path);
      const digest = textOf(item?.image_digest);
      const card = renderNewsCard(doc, {
        title: textOf(item?.title),
        summary: textOf(item?.summary),
        imageSrc: path && digest && convertFileSrc ? convertFileSrc(path) : null,
        imageMissingText: path ? "Cached image unavailable." : "No image.",
        link: textOf(item?.link) || null,
        kind: textOf(item?.kind),
        date: formatPostDate(item?.published_at),
        featured: index === 0,
      });
      list?.append(card);
    });
    paintNewsPanel();
    return true;
  }

  async function loadNews() {
    const game = newsGame();
    if (game === null) {
      newsGen += 1;
      newsInflight = null;
      displayedNewsGame = null;
      clearError("news-error");
      clearNews();
      return false;
    }
    if (newsInflight && newsInflight.game === game && newsInflight.gen === newsGen) {
      return newsInflight.promise;
    }
    const gen = ++newsGen;
    newsFeedFailed = false;
    clearError("news-error");
    paintNewsPanel();
    if (displayedNewsGame !== null && displayedNewsGame !== game) {
      displayedNewsGame = null;
      clearNews();
    }
    const promise = renderNewsFor(game, gen);
    const record = { game, gen, promise };
    newsInflight = record;
    try {
      return await promise;
    } finally {
      if (newsInflight === record) newsInflight = null;
    }
  }

  /** @param {string} game @param {number} gen */
  async function checkNewsFor(game, gen) {
    const current = () => gen === newsGen && game === newsGame();
    newsFeedFailed = false;
    clearError("news-error");
    paintNewsPanel();
    try {
      await shell.fetchNews(game);
    } catch (error) {
      if (!current()) return;
      await renderNewsFor(game, gen);
      if (!current()) return;
      reportError("news-error", error, "Couldn’t check for new posts.");
      newsFeedFailed = true;
      paintNewsPanel();
      return;
    }
    if (current()) await renderNewsFor(game, gen);
  }

  async function fetchNewsNow() {
    const game = newsGame();
    if (game === null || newsChecking()) return;
    const gen = ++newsGen;
    const record = { game, gen };
    newsFetching = record;
    try {
      await checkNewsFor(game, gen);
    } finally {
      if (newsFetching === record) newsFetching = null;
      paintNewsCheck();
    }
  }

  // --- settings ---------------------------------------------------------------------------

  /** @param {boolean} on */
  function setTray(on) {
    $("set-tray")?.setAttribute("aria-checked", on ? "true" : "false");
  }

  function paintPoll() {
    const checked = POLL_OPTIONS.find((o) => o.minutes !== null && o.minutes === pollMinutes);
    const tabStop = checked ?? POLL_OPTIONS[0];
    for (const option of POLL_OPTIONS) {
      const button = $(option.id);
      if (!button) continue;
      button.setAttribute("aria-checked", option === checked ? "true" : "false");
      button.setAttribute("tabindex", option === tabStop ? "0" : "-1");
    }
  }

  /** @param {{ id: string, minutes: number | null }} option @param {boolean} focus */
  function pickPoll(option, focus) {
    if (option.minutes === null) return;
    pollMinutes = option.minutes;
    paintPoll();
    if (focus) focusEl($(option.id));
  }

  /** @param {string} kind @param {string} text */
  function setSettingsNote(kind, text) {
    setText("settings-status", kind === "ok" ? text : "");
  }

  async function loadSettings() {
    clearError("settings-error");
    setSettingsNote("", "");
    try {
      const answer = await shell.loadSettings();
      if (isRecord(answer) && "poll_minutes" in answer) {
        pollMinutes = answer.poll_minutes;
        paintPoll();
      }
      if (isRecord(answer) && "download_bandwidth_limit_kbps" in answer) {
        const field = $("set-bandwidth");
        if (field) field.value = String(answer.download_bandwidth_limit_kbps);
      }
      if (isRecord(answer) && "tray_on_close" in answer) setTray(answer.tray_on_close === true);
    } catch (error) {
      reportError("settings-error", error, "Couldn’t load your settings.");
    }
  }

  async function saveSettings() {
    clearError("settings-error");
    setSettingsNote("", "");
    const field = $("set-bandwidth");
    const raw = field ? String(field.value) : "";
    /** @type {Record<string, unknown>} */
    const patch = {
      download_bandwidth_limit_kbps: raw === "" ? 0 : Number(raw),
      tray_on_close: $("set-tray")?.getAttribute("aria-checked") === "true",
    };
    if (pollMinutes !== undefined && pollMinutes !== null) patch.poll_minutes = Number(pollMinutes);
    try {
      await shell.saveSettings(patch);
      setSettingsNote("ok", "Settings saved.");
    } catch (error) {
      reportError("settings-error", error, "Couldn’t save your settings.");
    }
  }

  /** @param {{ id: string, name: string, channels: string[] }[]} games */
  function syncMaintainGames(games) {
    maintainGames = games;
    const select = $("maint-verify-game");
    if (select) {
      const previous = select.value;
      const hadFocus = doc.activeElement === select;
      select.textContent = "";
      for (const game of games) {
        const option = makeOption(game.id);
        option.textContent = game.name;
        select.append(option);
      }
      select.value = games.some((g) => g.id === previous) ? previous : games[0]?.id ?? "";
      if (hadFocus) focusEl(select);
    }
    syncMaintainChannels();
    paintVerifyButton();
  }

  function syncMaintainChannels() {
    const select = $("maint-verify-channel");
    const game = maintainGames.find((g) => g.id === $("maint-verify-game")?.value);
    const channels = game?.channels ?? [];
    if (select) {
      const hadFocus = doc.activeElement === select;
      select.textContent = "";
      for (const channel of channels) select.append(makeChannelOption(channel));
      select.value = channels[0] ?? "";
      if (hadFocus) focusEl(select);
    }
    setHidden("maint-verify-channel-label", channels.length < 2);
  }

  let verifyRunning = false;
  function paintVerifyButton() {
    const button = $("maint-verify-run");
    if (!button || verifyRunning) return;
    button.disabled = maintainGames.length === 0;
  }

  async function runVerify() {
    const gameId = textOf($("maint-verify-game")?.value);
    const channel = textOf($("maint-verify-channel")?.value);
    if (!gameId || !channel || verifyRunning) return;
    const button = $("maint-verify-run");
    const result = $("maint-verify-result");
    clearError("maint-verify-error");
    setText(result, "");
    setTip(result, "");
    setClass(result, "result");
    verifyRunning = true;
    if (button) {
      button.disabled = true;
      button.textContent = "Checking files…";
    }
    try {
      const answer = await shell.verifyFiles(gameId, channel);
      const damaged = listOf(answer?.corrupt_files).map((f) => String(f));
      const count = typeof answer?.checked_files === "number" ? answer.checked_files : 0;
      const files = plural(count, "file");
      const name = nameOf(gameId);
      if (answer?.valid === true && damaged.length === 0) {
        setClass(result, "result tone-ok");
        setText(result, `${name} is in good shape — ${files} checked.`);
      } else {
        const n = damaged.length === 0 ? "some" : String(damaged.length);
        const s = damaged.length === 1 ? "" : "s";
        setClass(result, "result tone-warn");
        setText(
          result,
          `${name} has ${n} damaged file${s} (${files} checked). Reinstalling the game will fix this.`,
        );
      }
      setTip(result, damaged.join(", "));
      if (damaged.length > 0) {
        appendLog(`damaged files in ${gameId}/${channel}: ${damaged.join(", ")}`);
      }
    } catch (error) {
      setText(result, "");
      setTip(result, "");
      setClass(result, "result");
      reportError("maint-verify-error", error, "Couldn’t check the game files.");
    } finally {
      verifyRunning = false;
      if (button) button.textContent = "Check files";
      paintVerifyButton();
    }
  }

  async function runMigrationDryRun() {
    const result = $("migrate-result");
    clearError("migrate-error");
    setText(result, "");
    setTip(result, "");
    setClass(result, "result");
    try {
      const answer = await shell.dryRunMigration({
        source_home: textOf($("migrate-source")?.value),
      });
      const n = typeof answer?.adoptable_files === "number" ? answer.adoptable_files : 0;
      if (n === 0) {
        setClass(result, "result tone-muted");
        setText(result, "Nothing to reuse was found. Nothing was changed.");
      } else {
        setClass(result, "result tone-ok");
        setText(
          result,
          `Found ${plural(n, "file")} that can be reused, saving a ${formatBytes(answer?.bytes_saved)} download. Nothing was changed.`,
        );
      }
      setTip(result, listOf(answer?.migrated).map((m) => String(m)).join(", "));
    } catch (error) {
      reportError("migrate-error", error, "Couldn’t look for an older installation.");
    }
  }

  // --- launcher update --------------------------------------------------------------------

  /** @param {boolean} busy */
  function setGateBusy(busy) {
    setHidden("update-gate-bar", !busy);
  }

  /** @param {boolean} shown */
  function setUpdateGate(shown) {
    const wasShown = gateShown();
    if (shown && !wasShown) {
      gateOpener = detailsOpen() ? detailsOpener : doc.activeElement;
      closeDetails({ restoreFocus: false });
    }
    setHidden("update-gate", !shown);
    setAppInert(shown || detailsOpen());
    if (shown) {
      focusEl($("update-gate-card"));
    } else if (wasShown) {
      focusEl(gateOpener);
      gateOpener = null;
    }
  }

  /**
   * @param {{ kind: string, text?: string, tone?: string }} view
   */
  function paintLauncherStatus(view) {
    setText("launcher-version", launcherVersion ? `Launcher ${launcherVersion}` : "Launcher");
    const busy = view.kind === "checking" || view.kind === "updating";
    setHidden("launcher-busy", !busy);
    setText(
      "launcher-busy-text",
      view.kind === "updating"
        ? "Updating the launcher…"
        : view.kind === "checking"
          ? "Checking for a launcher update…"
          : "",
    );
    const note = $("selfupdate-check-result");
    if (note) {
      setTip(note, "");
      note.textContent = view.text ?? "";
      note.className = view.tone ? `launcher-note tone-${view.tone}` : "launcher-note";
      note.hidden = busy || !view.text;
    }
    const check = $("selfupdate-check");
    if (check) {
      check.hidden = busy || view.kind === "available";
      check.textContent = view.kind === "failed" ? "Try again" : "Check for update";
    }
    setHidden("selfupdate-apply", view.kind !== "available");
  }

  /** @param {any} res */
  function launcherStatusFor(res) {
    if (typeof res?.current_version === "string") launcherVersion = res.current_version;
    switch (res?.state) {
      case "up-to-date":
        return { kind: "upToDate", text: "Up to date", tone: "ok" };
      case "update-available":
        return { kind: "available" };
      case "check-failed":
        return { kind: "failed", text: selfUpdateText(res.state), tone: "err" };
      case "rolled-back":
        return { kind: "message", text: selfUpdateText(res.state), tone: "warn" };
      default:
        return { kind: "message", text: selfUpdateText(res?.state), tone: "muted" };
    }
  }

  function hideBanner() {
    setHidden("launcher-update", true);
  }

  /** @param {any} res */
  function launcherWasUpdated(res) {
    if (typeof res?.current_version !== "string") return false;
    if (launcherVersionAtStart === null) {
      launcherVersionAtStart = res.current_version;
      return false;
    }
    if (res.current_version === launcherVersionAtStart) return false;
    if (isRequiredUpdate(res)) {
      launcherVersionAtStart = res.current_version;
      return false;
    }
    launcherUpdateDone = true;
    pendingRequiredVersion = undefined;
    if (gateShown()) {
      setText("update-gate-text", LAUNCHER_UPDATED_TEXT);
      setHidden("update-gate-retry", true);
      hideBanner();
    } else {
      setText("launcher-update-text", LAUNCHER_UPDATED_TEXT);
      setHidden("launcher-update-apply", true);
      setHidden("launcher-update-later", true);
      setHidden("launcher-update", false);
    }
    return true;
  }

  /** @param {number} ms */
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  /** @param {(text: string) => void} say */
  async function installLauncherUpdate(say) {
    launcherUpdateBusy = true;
    try {
      try {
        const answer = await shell.applySelfUpdate();
        if (answer?.state === "applying") {
          launcherUpdateDone = true;
          say(
            answer.restart_required === true
              ? LAUNCHER_UPDATED_TEXT
              : "The launcher has been updated.",
          );
          return true;
        }
        say(selfUpdateText(answer?.state));
        return false;
      } catch (error) {
        appendLog(`launcher update failed: ${formatCoreError(error).text}`);
      }
      for (let attempt = 0; attempt < LAUNCHER_HANDOVER_TRIES; attempt += 1) {
        let answer;
        try {
          answer = await shell.checkSelfUpdate();
        } catch (error) {
          appendLog(`launcher update check failed: ${formatCoreError(error).text}`);
          say("Finishing the launcher update…");
          await pause(launcherHandoverWaitMs);
          continue;
        }
        if (launcherWasUpdated(answer)) {
          say(LAUNCHER_UPDATED_TEXT);
          return true;
        }
        break;
      }
      say("The launcher update didn’t install. Check your connection and try again.");
      return false;
    } finally {
      launcherUpdateBusy = false;
    }
  }

  /** @param {string | null} version */
  async function runRequiredLauncherUpdate(version) {
    pendingRequiredVersion = undefined;
    hideBanner();
    setUpdateGate(true);
    setHidden("update-gate-retry", true);
    setText(
      "update-gate-text",
      `This launcher is too old to keep working. Updating to ${versionPhrase(version)}…`,
    );
    setGateBusy(true);
    const tookOver = await installLauncherUpdate((text) => setText("update-gate-text", text));
    setGateBusy(false);
    setHidden("update-gate-retry", tookOver);
  }

  function runPendingRequired() {
    if (launcherUpdateDone || pendingRequiredVersion === undefined) return;
    void runRequiredLauncherUpdate(pendingRequiredVersion);
  }

  /** @param {any} res */
  function offerLauncherUpdate(res) {
    if (launcherUpdateDone) return;
    if (!launcherUpdateBusy && launcherWasUpdated(res)) return;
    if (launcherUpdateBusy) {
      if (isRequiredUpdate(res)) pendingRequiredVersion = candidateOf(res);
      return;
    }
    if (res?.state !== "update-available") {
      hideBanner();
      return;
    }
    if (res.required === true) {
      void runRequiredLauncherUpdate(candidateOf(res));
      return;
    }
    if (gateShown()) return;
    const version = candidateOf(res) ?? "";
    if (version === dismissedLauncherVersion) return;
    setText("launcher-update-text", `A launcher update is available (${versionPhrase(version)}).`);
    $("launcher-update")?.setAttribute("data-version", version);
    setDisabled("launcher-update-apply", false);
    setHidden("launcher-update-apply", false);
    setHidden("launcher-update-later", false);
    setHidden("launcher-update", false);
  }

  async function lookForLauncherUpdate() {
    if (launcherUpdateBusy || launcherUpdateDone || !hasInvoke) return;
    const started = Date.now();
    let answer;
    try {
      answer = await shell.checkSelfUpdate();
    } catch (error) {
      appendLog(`launcher update check failed: ${formatCoreError(error).text}`);
      return;
    }
    appendLog(`launcher update check: ${secondsSince(started)}`);
    paintLauncherStatus(launcherStatusFor(answer));
    offerLauncherUpdate(answer);
  }

  async function applyFromBanner() {
    if (launcherUpdateBusy) return;
    setHidden("launcher-update-apply", true);
    setDisabled("launcher-update-apply", true);
    setHidden("launcher-update-later", true);
    setText("launcher-update-text", "Updating the launcher…");
    const tookOver = await installLauncherUpdate((text) => setText("launcher-update-text", text));
    if (!tookOver) {
      setDisabled("launcher-update-apply", false);
      setHidden("launcher-update-apply", false);
      setHidden("launcher-update-later", false);
      runPendingRequired();
    }
  }

  function laterFromBanner() {
    dismissedLauncherVersion = $("launcher-update")?.getAttribute("data-version") ?? "";
    hideBanner();
  }

  async function retryFromGate() {
    if (launcherUpdateBusy) return;
    setHidden("update-gate-retry", true);
    setText("update-gate-text", "Checking for the launcher update…");
    setGateBusy(true);
    launcherUpdateBusy = true;
    let answer;
    try {
      answer = await shell.checkSelfUpdate();
    } catch (error) {
      appendLog(`launcher update check failed: ${formatCoreError(error).text}`);
      answer = { state: "check-failed" };
    }
    launcherUpdateBusy = false;
    setGateBusy(false);
    if (launcherWasUpdated(answer)) return;
    if (isRequiredUpdate(answer)) {
      void runRequiredLauncherUpdate(candidateOf(answer));
      return;
    }
    if (answer?.state === "check-failed" || pendingRequiredVersion !== undefined) {
      pendingRequiredVersion = undefined;
      setText("update-gate-text", selfUpdateText("check-failed"));
      setHidden("update-gate-retry", false);
      return;
    }
    setUpdateGate(false);
    offerLauncherUpdate(answer);
  }

  async function checkFromSettings() {
    clearError("selfupdate-error");
    setText("selfupdate-check-result", "");
    paintLauncherStatus({ kind: "checking" });
    const started = Date.now();
    let answer;
    try {
      answer = await shell.checkSelfUpdate();
    } catch (error) {
      const described = reportError(null, error, "Couldn’t check for a launcher update.");
      paintLauncherStatus({ kind: "failed", text: selfUpdateText("check-failed"), tone: "err" });
      setTip("selfupdate-check-result", described.detail);
      return;
    }
    appendLog(`launcher update check: ${secondsSince(started)}`);
    paintLauncherStatus(launcherStatusFor(answer));
    dismissedLauncherVersion = null;
    offerLauncherUpdate(answer);
  }

  async function applyFromSettings() {
    if (launcherUpdateBusy) return;
    launcherUpdateBusy = true;
    clearError("selfupdate-error");
    setText("selfupdate-apply-result", "");
    paintLauncherStatus({ kind: "updating" });
    try {
      const answer = await shell.applySelfUpdate();
      if (answer?.state === "applying") {
        launcherUpdateDone = true;
        hideBanner();
      }
      paintLauncherStatus({ kind: "message" });
      const restart = answer?.restart_required === true ? " Restart the launcher to finish." : "";
      setText("selfupdate-apply-result", `${selfUpdateText(answer?.state)}${restart}`);
    } catch (error) {
      paintLauncherStatus({ kind: "available" });
      reportError("selfupdate-error", error, "Couldn’t update the launcher.");
    } finally {
      launcherUpdateBusy = false;
    }
    runPendingRequired();
  }

  // --- start-up ---------------------------------------------------------------------------

  // 1. Without the window's command call the page says where it belongs and sends nothing.
  if (!hasInvoke) {
    const warning = $("bridge-warning");
    if (warning) {
      warning.textContent = NO_BRIDGE_TEXT;
      warning.hidden = false;
      warning.style.display = "block";
    }
  }

  // 2. Screens and settings sections.
  for (const section of SETTINGS_SECTIONS) {
    on($(`settings-nav-${section}`), "click", () => showSection(section));
  }
  on($("open-settings"), "click", openSettingsScreen);
  on($("settings-home"), "click", () => showScreen("home"));

  // 3. The scene holds still while nobody can see it.
  applyScenePause();
  on(doc, "visibilitychange", applyScenePause);

  // 4. The window's own buttons.
  const controls = options.windowControls;
  const controlsBox = $("window-controls");
  if (controls && controlsBox) {
    $("app")?.classList.add("frameless");
    controlsBox.hidden = false;
    const maximize = $("win-maximize");
    const paintMaximized = async () => {
      let maximized = false;
      try {
        maximized = (await controls.isMaximized()) === true;
      } catch {
        return;
      }
      if (!maximize) return;
      const label = maximized ? "Restore" : "Maximise";
      maximize.classList.toggle("is-maximized", maximized);
      maximize.setAttribute("aria-label", label);
      setTip(maximize, label);
    };
    /** @param {string} id @param {() => Promise<unknown>} action @param {string} name */
    const wireWindowButton = (id, action, name) =>
      on($(id), "click", () => {
        Promise.resolve()
          .then(action)
          .catch((error) => appendLog(`window: could not ${name}: ${errorMessage(error)}`));
      });
    wireWindowButton("win-minimize", () => controls.minimize(), "minimise");
    wireWindowButton("win-maximize", () => controls.toggleMaximize(), "maximise");
    wireWindowButton("win-close", () => controls.close(), "close");
    void paintMaximized();
    if (typeof controls.onResized === "function") {
      Promise.resolve()
        .then(() => controls.onResized?.(() => void paintMaximized()))
        .catch(() => {});
    }
  }

  // 5. The Running menu, Escape and presses outside it.
  on($("running-toggle"), "click", toggleRunningMenu);
  on(doc, "keydown", (event) => {
    if (event.key !== "Escape") return;
    if (detailsOpen()) {
      event.preventDefault();
      closeDetails();
    } else if (!gateShown() && runningMenuOpen()) {
      event.preventDefault();
      closeRunningMenu();
      focusEl($("running-toggle"));
    }
  });
  on(doc, "mousedown", (event) => {
    if (!runningMenuOpen()) return;
    const target = event.target;
    if ($("running-menu")?.contains(target) || $("running-toggle")?.contains(target)) return;
    closeRunningMenu();
  });

  // 6. "Check for updates" and the running-list safety poll.
  on($("games-refresh"), "click", () => void checkForUpdates());
  setInterval(() => {
    if (lastInstances.some(isActive)) void loadInstances();
  }, runningPollMs);

  // 7. News.
  on($("news-fetch"), "click", () => void fetchNewsNow());
  on($("news-empty-fetch"), "click", () => void fetchNewsNow());
  on($("news-refresh"), "click", () => void (newsFeedFailed ? fetchNewsNow() : loadNews()));

  // 8. Settings and the Game files tools.
  on($("set-tray"), "click", () => setTray($("set-tray")?.getAttribute("aria-checked") !== "true"));
  const usablePoll = POLL_OPTIONS.filter((o) => o.minutes !== null);
  for (const option of POLL_OPTIONS) {
    const button = $(option.id);
    on(button, "click", () => pickPoll(option, false));
    on(button, "keydown", (event) => {
      const step = POLL_ARROW_STEPS[event.key];
      if (step === undefined) return;
      event.preventDefault();
      const checked = usablePoll.findIndex((o) => o.minutes === pollMinutes);
      const from = checked >= 0 ? checked : Math.max(0, usablePoll.indexOf(option));
      const next = usablePoll[(from + step + usablePoll.length) % usablePoll.length];
      pickPoll(next, true);
    });
  }
  paintPoll();
  on($("settings-form"), "submit", (event) => {
    event.preventDefault();
    void saveSettings();
  });
  on($("settings-load"), "click", () => void loadSettings());
  on($("maint-verify-game"), "change", syncMaintainChannels);
  on($("maint-verify-run"), "click", () => void runVerify());
  on($("migrate-dryrun"), "click", () => void runMigrationDryRun());

  // 9. Launcher update: banner, gate and the Settings status.
  on($("launcher-update-apply"), "click", () => void applyFromBanner());
  on($("launcher-update-later"), "click", laterFromBanner);
  on($("update-gate-retry"), "click", () => void retryFromGate());
  on($("selfupdate-check"), "click", () => void checkFromSettings());
  on($("selfupdate-apply"), "click", () => void applyFromSettings());
  paintLauncherStatus({ kind: "unknown" });

  // 10. The event feed and the activity-log buttons.
  const feed = shell.startEventLog({
    listen,
    onLine: appendLog,
    onEvent: onCoreEvent,
    onResync: () => void loadInstances(),
    onSnapshot: seedFromSnapshot,
  });
  on($("events-reconnect"), "click", () => feed.reconnect());
  on($("events-clear"), "click", () => {
    const log = $("event-log");
    if (log) log.textContent = "";
  });

  // 11. Copy log and the details dialog.
  on($("copy-log"), "click", async () => {
    const rows = [...($("event-log")?.children ?? [])].map((row) => row.textContent ?? "");
    if (await copyText(rows.join("\n"))) {
      flashCopied($("copy-log"), $("copy-log-label"), "Copy log");
    }
  });
  on($("hero-details"), "click", openDetails);
  on($("details-close"), "click", () => closeDetails());
  on($("details-copy"), "click", async () => {
    const text = `${$("details-summary")?.textContent ?? ""}\n${$("details-tech")?.textContent ?? ""}`;
    if (await copyText(text)) {
      flashCopied($("details-copy"), $("details-copy-label"), "Copy details");
    }
  });

  // 12. The stage's buttons.
  if ($("hero-play") && $("hero-pill")) {
    const staged = () => {
      const game = stageGame();
      return game ? { id: game.id, channel: heroChannelOf(game) } : null;
    };
    on($("hero-play"), "click", () => {
      const target = staged();
      if (target) void startPlay(target.id, target.channel);
    });
    on($("hero-new"), "click", () => {
      const target = staged();
      if (target) void startPlay(target.id, target.channel, { another: true });
    });
    on($("hero-cancel"), "click", () => void cancelDownload());
  }

  // 13. First loads, side by side.
  applyVisibility({ force: true });
  void loadGames();
  void loadInstances();
  void loadSettings();
  void lookForLauncherUpdate();
  if (launcherUpdatePollMs > 0) {
    setInterval(() => void lookForLauncherUpdate(), launcherUpdatePollMs);
  }

  return { shell, feed, lookForLauncherUpdate };
}
