import { invoke, convertFileSrc } from "./vendor/shell-api/core.js";
import { listen } from "./vendor/shell-api/event.js";

const windowControls = {
  minimize: () => invoke("plugin:window|minimize", { label: "main" }),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize", { label: "main" }),
  close: () => invoke("plugin:window|close", { label: "main" }),
  isMaximized: () => invoke("plugin:window|is_maximized", { label: "main" }),
  onResized: (/** @type {import("./vendor/shell-api/event.js").ShellEventHandler} */ handler) =>
    listen("window-resized", handler),
};

/** @param {unknown} error */
function describe(error) {
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** @param {Document} document */
async function showGames(document) {
  const list = /** @type {HTMLElement} */ (document.getElementById("game-list"));
  const status = /** @type {HTMLElement} */ (document.getElementById("status"));
  try {
    const answer = await invoke("list_games");
    list.replaceChildren(
      ...answer.games.map((/** @type {import("./types.js").GameSummary} */ game) => {
        const item = document.createElement("li");
        item.textContent = typeof game.name === "string" && game.name.trim() ? game.name : game.id;
        return item;
      }),
    );
    status.textContent = answer.games.length ? "" : "No games yet.";
  } catch (error) {
    status.textContent = `Could not list the games: ${describe(error)}`;
  }
}

/** @param {Document} document */
function wireControls(document) {
  document.getElementById("window-minimize")?.addEventListener("click", () => windowControls.minimize());
  document.getElementById("window-maximize")?.addEventListener("click", () => windowControls.toggleMaximize());
  document.getElementById("window-close")?.addEventListener("click", () => windowControls.close());
}

wireControls(document);
showGames(document);
listen("core-snapshot", () => showGames(document)).catch(() => {});
void convertFileSrc;
