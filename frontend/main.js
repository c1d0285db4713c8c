// The page's entry: hands the window's page-side operations to the page and starts it. Outside
// the launcher window (no message handler to post to) the page starts without them, so it says
// where it belongs and sends nothing.

import { invoke, convertFileSrc } from "./vendor/shell-api/core.js";
import { listen } from "./vendor/shell-api/event.js";
import { boot } from "./ui.js";

const MAIN_WINDOW = { label: "main" };

function insideLauncherWindow() {
  const handlers = /** @type {any} */ (globalThis).webkit?.messageHandlers;
  return Boolean(handlers && handlers.ostrel_ipc);
}

/** @type {import("./ui.js").WindowControls} */
const windowControls = {
  minimize: () => invoke("plugin:window|minimize", MAIN_WINDOW),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize", MAIN_WINDOW),
  close: () => invoke("plugin:window|close", MAIN_WINDOW),
  isMaximized: async () => (await invoke("plugin:window|is_maximized", MAIN_WINDOW)) === true,
  onResized: (handler) => listen("window-resized", handler),
};

if (insideLauncherWindow()) {
  boot({ document, invoke, listen, convertFileSrc, windowControls });
} else {
  boot({ document });
}
