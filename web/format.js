// The page's small helpers: elements by id and made afresh (HTML and SVG), numbers and times as
// shown.

export const $ = (id) => document.getElementById(id);

const SVG = "http://www.w3.org/2000/svg";

// NODE, new, with ATTRS and TEXT (either may be left out).
function filled(node, attrs, text) {
  for (const [k, v] of Object.entries(attrs || {})) {
    node.setAttribute(k, v);
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

export function el(tag, attrs, text) {
  return filled(document.createElement(tag), attrs, text);
}

export function svg(tag, attrs, text) {
  return filled(document.createElementNS(SVG, tag), attrs, text);
}

export function formatNumber(v) {
  if (v === null || v === undefined || Number.isNaN(v)) {
    return "";
  }
  return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(6)));
}

// Event times are RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
export function parseEventTime(text) {
  const ms = typeof text === "string" ? Date.parse(text) : NaN;
  return Number.isNaN(ms) ? Date.now() : ms;
}

export function formatTime(ms) {
  return ms === null ? "" : new Date(ms).toLocaleTimeString();
}
