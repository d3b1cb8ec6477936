// The rack view: a board's folding section with its sensors' table, its badge and the
// rack's own, each sensor's band kept as readings come.

import { BAND_ORDER, LIMIT_LABEL, LIMITS, bandOf } from "./bands.js";
import { API, getJson } from "./daemon.js";
import { $, el, formatNumber } from "./format.js";

// Boards open at load on a small rack; a large one starts folded (its names all shown).
const OPEN_BOARDS_UP_TO = 12;
const LOAD_CONCURRENCY = 6;

export const boards = new Map(); // board name -> board model

function addBoard(name) {
  const details = el("details", { class: "board", "data-board": name });
  const summary = el("summary");
  summary.append(el("span", { class: "board-name" }, name));
  const info = el("span", { class: "board-info muted" }, " loading...");
  const badge = el("span", { class: "board-state band-none" }, "");
  summary.append(info, badge);
  details.append(summary);
  const board = {
    name, element: details, infoElement: info, badge, sensors: new Map(),
    counts: Object.fromEntries(BAND_ORDER.map((b) => [b, 0])),
    table: null, loaded: false, error: "",
    down: "", // why the board does not answer, "" while it does
    power: "", // its power_status item ("ON", "OFF", ...), as read or as an action set it
    offReason: "", // why it is off, when the daemon switched it off
  };
  details.addEventListener("toggle", () => {
    if (details.open) {
      showTable(board);
    }
  });
  boards.set(name, board);
  return board;
}

export function leafMap(node) {
  const leaves = {};
  for (const child of node.children || []) {
    if (typeof child === "object") {
      leaves[child.name] = child;
    }
  }
  return leaves;
}

export function numberOrNull(leaf) {
  return leaf && typeof leaf.value === "number" ? leaf.value : null;
}

function applyBoardNode(board, node) {
  const parts = leafMap(node);
  if (parts.board_info) {
    const info = leafMap(parts.board_info);
    const text = ["device", "type", "status"]
      .map((k) => (info[k] && info[k].value !== null ? info[k].value : null))
      .filter((v) => v !== null && v !== "");
    board.infoElement.textContent = text.length ? " " + text.join(" \u00b7 ") : "";
    if (info.power_status && typeof info.power_status.value === "string") {
      board.power = info.power_status.value;
    }
  }
  if (parts.sensors) {
    for (const sensorNode of parts.sensors.children || []) {
      const leaves = leafMap(sensorNode);
      const sensor = {
        board: board.name, id: sensorNode.name,
        number: Number(sensorNode.name.replace(/^ID_/, "")),
        name: leaves.name ? leaves.name.value || "" : "",
        type: leaves.type ? leaves.type.value || "" : "",
        units: leaves.units ? leaves.units.value || "" : "",
        nom: numberOrNull(leaves.nom),
        value: numberOrNull(leaves.value),
        error: leaves.value && leaves.value.error ? leaves.value.error : "",
        row: null, cells: null, band: "none",
        alarm: null, // the open alarm entry, if any
        series: null, // its series in the hottest plot, if shown there
      };
      for (const limit of LIMITS) {
        sensor[limit] = numberOrNull(leaves[limit]);
      }
      sensor.band = bandOf(sensor);
      board.counts[sensor.band] += 1;
      board.sensors.set(sensor.id, sensor);
    }
  }
  board.loaded = true;
  updateBoardBadge(board);
  if (board.element.open) {
    showTable(board);
  }
}

// A board down or switched off is marked by colour and word, with the reason, before its
// sensors' counts: their readings say nothing while it is.
export function updateBoardBadge(board) {
  board.element.classList.toggle("board-down", board.down !== "");
  board.element.classList.toggle("board-off", board.down === "" && board.power === "OFF");
  board.element.dataset.state = board.down ? "down" : board.power === "OFF" ? "off" : "up";
  updateRackState();
  if (board.down) {
    board.badge.className = "board-state board-down";
    board.badge.textContent = "DOWN: " + board.down;
    return;
  }
  if (board.power === "OFF") {
    board.badge.className = "board-state board-off";
    board.badge.textContent = "OFF" + (board.offReason ? ": " + board.offReason : "");
    return;
  }
  if (board.error) {
    board.badge.className = "board-state band-none";
    board.badge.textContent = board.error;
    return;
  }
  let worst = "normal";
  const parts = [board.sensors.size + " sensors"];
  for (const band of ["non-recoverable", "critical", "non-critical", "none"]) {
    if (board.counts[band] > 0) {
      parts.push(board.counts[band] + " " + (band === "none" ? "no reading" : band));
      if (band !== "none" && BAND_ORDER.indexOf(band) > BAND_ORDER.indexOf(worst)) {
        worst = band;
      }
    }
  }
  board.badge.className = "board-state band-" + worst;
  board.badge.textContent = parts.join(", ");
}

const COLUMNS = ["ID", "Name", "Type", "Value", "Units", "LNR", "LC", "LNC", "HNC", "HC", "HNR", "Nominal"];

// Tables are built when a board is first unfolded, and refreshed whenever it is unfolded again:
// folded boards get no row updates.
function showTable(board) {
  if (!board.loaded) {
    return;
  }
  if (!board.table) {
    const table = el("table", { class: "sensors" });
    const head = el("tr");
    for (const title of COLUMNS) {
      head.append(el("th", null, title));
    }
    const thead = el("thead");
    thead.append(head);
    table.append(thead);
    const body = el("tbody");
    const sorted = [...board.sensors.values()].sort((a, b) => a.number - b.number);
    for (const sensor of sorted) {
      body.append(makeRow(sensor));
    }
    table.append(body);
    board.table = table;
    board.element.append(table);
  } else {
    for (const sensor of board.sensors.values()) {
      updateRow(sensor);
    }
  }
}

function makeRow(sensor) {
  const row = el("tr", { class: "sensor", "data-sensor": sensor.id });
  const cells = {
    id: el("td", { class: "number" }, String(sensor.number)),
    name: el("td", null, sensor.name),
    type: el("td", null, sensor.type),
    value: el("td", { class: "number value" }),
    units: el("td", null, sensor.units),
  };
  row.append(cells.id, cells.name, cells.type, cells.value, cells.units);
  for (const limit of LIMITS) {
    row.append(el("td", { class: "number " + limit }, formatNumber(sensor[limit])));
  }
  row.append(el("td", { class: "number" }, formatNumber(sensor.nom)));
  const limits = LIMITS.filter((l) => sensor[l] !== null)
    .map((l) => LIMIT_LABEL[l] + " " + formatNumber(sensor[l])).join(", ");
  row.title = limits ? "Limits: " + limits : "No limits";
  sensor.row = row;
  sensor.cells = cells;
  updateRow(sensor);
  return row;
}

function updateRow(sensor) {
  if (!sensor.row) {
    return;
  }
  sensor.row.className = "sensor band-" + sensor.band;
  sensor.row.dataset.band = sensor.band;
  sensor.cells.value.textContent =
    sensor.value === null ? (sensor.error ? "error" : "no reading") : formatNumber(sensor.value);
  sensor.cells.value.title = sensor.error || "";
}

export function setReading(sensor, value, error) {
  sensor.value = typeof value === "number" ? value : null;
  sensor.error = error || "";
  const band = bandOf(sensor);
  if (band !== sensor.band) {
    const board = boards.get(sensor.board);
    board.counts[sensor.band] -= 1;
    board.counts[band] += 1;
    sensor.band = band;
    updateBoardBadge(board);
  }
  if (sensor.board && boards.get(sensor.board).element.open) {
    updateRow(sensor);
  }
}

// Reads every board, a few at a time, and marks the page loaded; false when not even the list
// of boards could be read.
export async function loadBoards() {
  const started = performance.now();
  let top;
  try {
    top = await getJson(API + "/nodes/boards?depth=1");
  } catch (e) {
    $("board-count").textContent = "(cannot read the boards: " + e.message + ")";
    return false;
  }
  const container = $("boards");
  const fragment = document.createDocumentFragment();
  // proc2 before proc10.
  const names = (top.children || []).map((c) => (typeof c === "string" ? c : c.name))
    .sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
  for (const name of names) {
    const board = addBoard(name);
    board.element.open = names.length <= OPEN_BOARDS_UP_TO;
    fragment.append(board.element);
  }
  container.append(fragment);
  $("board-count").textContent = "(" + names.length + ")";

  // A few boards at a time: the first ones fill in while the others load.
  let next = 0;
  async function worker() {
    while (next < names.length) {
      const board = boards.get(names[next++]);
      try {
        applyBoardNode(board, await getJson(API + "/nodes/boards/" +
          encodeURIComponent(board.name) + "?depth=3"));
      } catch (e) {
        board.error = "cannot read: " + e.message;
        board.infoElement.textContent = "";
        updateBoardBadge(board);
      }
    }
  }
  await Promise.all(Array.from({ length: LOAD_CONCURRENCY }, worker));
  const seconds = (performance.now() - started) / 1000;
  $("load-time").textContent = "loaded in " + seconds.toFixed(2) + " s";
  document.body.dataset.loaded = "true";
  document.body.dataset.loadSeconds = seconds.toFixed(3);
  return true;
}

// What is wrong at first sight: the worst open alarm and the boards down or off.
export function updateRackState() {
  let worst = "normal";
  let alarms = 0;
  let down = 0;
  let off = 0;
  for (const board of boards.values()) {
    down += board.down ? 1 : 0;
    off += !board.down && board.power === "OFF" ? 1 : 0;
    for (const sensor of board.sensors.values()) {
      if (sensor.alarm) {
        alarms += 1;
        if (BAND_ORDER.indexOf(sensor.alarm.band) > BAND_ORDER.indexOf(worst)) {
          worst = sensor.alarm.band;
        }
      }
    }
  }
  const parts = [];
  if (alarms) {
    parts.push(alarms + (alarms === 1 ? " alarm" : " alarms") + ", worst " + worst);
  }
  if (off) {
    parts.push(off + (off === 1 ? " board off" : " boards off"));
  }
  if (down) {
    parts.push(down + (down === 1 ? " board down" : " boards down"));
  }
  const badge = $("rack-badge");
  badge.textContent = "rack: " + (parts.length ? parts.join(", ") : "ok");
  const severe = worst === "non-recoverable" || worst === "critical" || off || down;
  badge.className = "badge " + (severe ? (worst === "critical" && !off && !down ? "critical" : "failing")
    : worst === "non-critical" ? "degraded" : "ok");
  document.body.dataset.rackState = severe ? "failing" : worst === "non-critical" ? "degraded" : "ok";
}
