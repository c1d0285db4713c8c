// One news post as a list item of the news panel, and the stroke icons the page draws.
// Everything that came from the daemon reaches the card as text content or a URL property; the
// card never parses mark-up.

const SVG_NS = "http://www.w3.org/2000/svg";
const EXTERNAL_ARROW_PATH = "M7 17L17 7M9 7h8v8";
const DEFAULT_MISSING_IMAGE_TEXT = "No image.";

/**
 * @typedef {object} NewsCardInput
 * @property {string} [title]
 * @property {string} [summary] shown on the featured card only
 * @property {string | null} [imageSrc] a loadable image address
 * @property {string} [imageMissingText] read by assistive technology when there is no image
 * @property {string | null} [link] the post's web address
 * @property {string} [kind]
 * @property {string} [date]
 * @property {boolean} [featured]
 */

/**
 * @param {Document} doc
 * @param {string} tag
 * @param {string} className
 * @param {string} [text]
 */
function newsCardElement(doc, tag, className, text) {
  const node = doc.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** @param {unknown} value */
function newsCardText(value) {
  return typeof value === "string" ? value : "";
}

/**
 * A decorative stroke icon on a 24-unit grid, hidden from assistive technology.
 * @param {Document} doc
 * @param {string} path
 * @param {string} [className]
 */
export function lineIcon(doc, path, className = "") {
  const svg = doc.createElementNS(SVG_NS, "svg");
  if (className) svg.setAttribute("class", className);
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const line = doc.createElementNS(SVG_NS, "path");
  line.setAttribute("d", path);
  svg.append(line);
  return svg;
}

/**
 * Builds the list item of one post.
 * @param {Document} doc
 * @param {NewsCardInput} item
 * @returns {HTMLLIElement}
 */
export function renderNewsCard(doc, item) {
  const featured = item.featured === true;
  const li = /** @type {HTMLLIElement} */ (
    newsCardElement(doc, "li", featured ? "news-item featured" : "news-item")
  );

  const link = newsCardText(item.link);
  /** @type {HTMLElement} */
  let body;
  if (link) {
    const anchor = /** @type {HTMLAnchorElement} */ (newsCardElement(doc, "a", "news-link"));
    anchor.href = link;
    anchor.target = "_blank";
    anchor.rel = "noreferrer";
    anchor.title = "Opens in your browser";
    body = anchor;
  } else {
    body = newsCardElement(doc, "div", "news-link");
  }

  const imageSrc = newsCardText(item.imageSrc);
  if (imageSrc) {
    const image = /** @type {HTMLImageElement} */ (newsCardElement(doc, "img", "news-image"));
    image.src = imageSrc;
    image.alt = "";
    body.append(image);
  } else {
    const placeholder = newsCardElement(doc, "div", "img-placeholder");
    const missing = newsCardText(item.imageMissingText) || DEFAULT_MISSING_IMAGE_TEXT;
    placeholder.append(newsCardElement(doc, "span", "sr-only", missing));
    body.append(placeholder);
  }

  const text = newsCardElement(doc, "div", "news-body");
  const meta = newsCardElement(doc, "div", "news-meta");
  meta.append(
    newsCardElement(doc, "span", "news-kind", newsCardText(item.kind).toUpperCase()),
    newsCardElement(doc, "span", "news-date", newsCardText(item.date)),
  );
  if (link) meta.append(lineIcon(doc, EXTERNAL_ARROW_PATH, "news-ext"));
  text.append(meta, newsCardElement(doc, "div", "title", newsCardText(item.title)));
  if (featured) text.append(newsCardElement(doc, "p", "summary", newsCardText(item.summary)));
  body.append(text);

  li.append(body);
  return li;
}
