// The alarms and actions list: one entry while a reading stays beyond a limit, one for each
// thing the daemon did, newest first.

import { BAND_ORDER, LIMIT_BAND, LIMIT_LABEL, bandOf } from "./bands.js";
import { API, getJson, sensorPath } from "./daemon.js";
import { $, el, formatNumber, formatTime, parseEventTime } from "./format.js";
import { refreshHealth } from "./health.js";
import { boards, updateBoardBadge } from "./rack.js";

const MAX_ENTRIES = 200;

const entries = []; // alarm and action entries, newest first

function sensorLabel(sensor) {
  return sensor.board + " " + sensor.id + (sensor.name ? " (" + sensor.name + ")" : "");
}

function addEntry(entry) {
  entries.unshift(entry);
  while (entries.length > MAX_ENTRIES) {
    const dropped = entries.pop();
    if (dropped.row) {
      dropped.row.remove();
    }
  }
  const row = el("tr", { class: entry.kind, "data-kind": entry.kind });
  if (entry.event) {
    row.dataset.event = entry.event;
  }
  entry.row = row;
  entry.cells = {
    since: el("td", null, entry.sinceText || formatTime(entry.since)),
    until: el("td", null, ""),
    what: el("td", null, entry.what),
    detail: el("td", null, entry.detail),
  };
  row.append(entry.cells.since, entry.cells.until, entry.cells.what, entry.cells.detail);
  renderEntry(entry);
  $("events").tBodies[0].prepend(row);
  $("events-empty").hidden = true;
}

function renderEntry(entry) {
  const open = entry.kind === "alarm" && entry.until === null;
  entry.row.className = entry.kind + (open ? " open" : "") +
    (entry.band ? " band-" + (open ? entry.band : "normal") : "");
  entry.row.dataset.state = open ? "open" : "closed";
  entry.cells.until.textContent = entry.kind !== "alarm" ? "" : open ? "ongoing" : formatTime(entry.until);
  entry.cells.what.textContent = entry.what;
  entry.cells.detail.textContent = entry.detail;
}

function alarmDetail(sensor, limit, value, worst) {
  return LIMIT_LABEL[limit] + " " + formatNumber(sensor[limit]) + ", reading " +
    formatNumber(value) + " " + sensor.units +
    (worst && worst !== limit ? " (worst: beyond " + LIMIT_LABEL[worst] + ")" : "");
}

// A reading beyond a limit repeats its notification every pass: one entry while it lasts.
export function onLimitEvent(sensor, limit, value, time) {
  let alarm = sensor.alarm;
  if (!alarm) {
    alarm = {
      kind: "alarm", since: time, until: null, limit, worst: limit,
      what: "Alarm " + sensorLabel(sensor), detail: "", band: LIMIT_BAND[limit],
    };
    sensor.alarm = alarm;
    alarm.detail = alarmDetail(sensor, limit, value, null);
    addEntry(alarm);
    return;
  }
  alarm.limit = limit;
  alarm.band = LIMIT_BAND[limit];
  if (BAND_ORDER.indexOf(LIMIT_BAND[limit]) > BAND_ORDER.indexOf(LIMIT_BAND[alarm.worst])) {
    alarm.worst = limit;
  }
  alarm.detail = alarmDetail(sensor, limit, value, alarm.worst);
  renderEntry(alarm);
}

export function onValueEvent(sensor, value, time) {
  const alarm = sensor.alarm;
  if (!alarm) {
    return;
  }
  sensor.alarm = null;
  alarm.until = time;
  alarm.detail = alarmDetail(sensor, alarm.worst, value, null) +
    (value === null ? "; no reading since" : "; back to normal");
  renderEntry(alarm);
}

// Sensors already beyond a limit when the page loads: their start is found in the history.
export async function openAlarmsAtLoad() {
  const inAlarm = [];
  for (const board of boards.values()) {
    for (const sensor of board.sensors.values()) {
      if (sensor.band !== "normal" && sensor.band !== "none") {
        inAlarm.push(sensor);
      }
    }
  }
  for (const sensor of inAlarm.slice(0, 50)) {
    if (sensor.alarm) {
      continue; // an event came first
    }
    const limit = worstLimit(sensor);
    const since = await excursionStart(sensor);
    if (sensor.alarm || sensor.band === "normal" || sensor.band === "none") {
      continue; // an event came first, or the reading returned meanwhile
    }
    onLimitEvent(sensor, limit, sensor.value, since === null ? Date.now() : since);
    const alarm = sensor.alarm;
    if (alarm && since === null) {
      alarm.cells.since.textContent = "before " + formatTime(Date.now());
    }
  }
}

export function worstLimit(sensor) {
  for (const limit of ["hnr", "hc", "hnc", "lnr", "lc", "lnc"]) {
    const bound = sensor[limit];
    if (bound === null) {
      continue;
    }
    if (limit[0] === "h" ? sensor.value > bound : sensor.value < bound) {
      return limit;
    }
  }
  return "hnc";
}

async function excursionStart(sensor) {
  try {
    const points = await getJson(API + "/history?path=" + sensorPath(sensor.board, sensor.id));
    let start = null;
    for (let i = points.length - 1; i >= 0; --i) {
      const probe = Object.assign({}, sensor, { value: points[i][1] });
      if (bandOf(probe) === "normal" || bandOf(probe) === "none") {
        break;
      }
      start = points[i][0] * 1000;
    }
    return start;
  } catch (e) {
    return null;
  }
}

// Events that are not readings: what the daemon did (powering a board down, fans to full
// speed, setting a board clock) and boards going down or coming back. Each is an entry of its
// own; a kind this page does not know is shown as the daemon sent it.
function describeAction(event) {
  const parts = typeof event.path === "string" ? event.path.split("/") : [];
  const board = parts[0] === "boards" ? parts[1] || "" : "";
  const sensor = parts[2] === "sensors" ? parts[3] || "" : "";
  const value = event.value;
  const number = typeof value === "number" ? formatNumber(value) : "";
  const text = value === null || value === undefined ? "" : String(value);
  switch (event.event) {
    case "power_down":
      return ["Power-down of " + board, sensor + " read " + number];
    case "shutdown":
      return ["ICB shut down", board + " " + sensor + " read " + number];
    case "fans_full_speed":
      return ["Fans to full speed", text];
    case "fans_controlled":
      return ["Fans follow the table again", text ? "ended: " + text : ""];
    case "clock_set":
      return ["Clock of " + board + " set", typeof value !== "number" ? "" : value >= 0
        ? "it was " + formatNumber(value) + " s behind the controller"
        : "it was " + formatNumber(-value) + " s ahead of the controller"];
    case "board_down":
      return ["Board " + board + " down", text];
    case "board_up":
      return ["Board " + board + " answers again", ""];
    case "protection":
      return ["Damage protection on " + board, text];
    default:
      return [(event.event || "event " + event.type) + " " + (event.path || ""),
        typeof value === "object" && value !== null ? JSON.stringify(value) : text];
  }
}

// Actions come live from the stream and, at load, from the daemon's last ones: each is shown
// once, whichever way it came first.
const seenActions = new Set();

export function onActionEvent(event, live) {
  const key = [event.time, event.event, event.path].join("|");
  if (seenActions.has(key)) {
    return;
  }
  seenActions.add(key);
  if (live) {
    refreshHealth(); // what the daemon did usually changes its health report
  }
  const [what, detail] = describeAction(event);
  addEntry({ kind: "action", since: parseEventTime(event.time), until: null, what, detail,
    band: null, event: event.event || "" });
  const parts = typeof event.path === "string" ? event.path.split("/") : [];
  const board = parts[0] === "boards" ? boards.get(parts[1]) : undefined;
  if (!board) {
    return;
  }
  if (event.event === "board_down") {
    board.down = event.value ? String(event.value) : "no answer";
  } else if (event.event === "board_up") {
    board.down = "";
  } else if (event.event === "power_down") {
    board.power = "OFF";
    board.offReason = "powered off by the damage protection, " + detail;
  } else {
    return;
  }
  updateBoardBadge(board);
}

export async function loadActions() {
  let answer;
  try {
    answer = await getJson(API + "/actions");
  } catch (e) {
    return; // the live ones still come
  }
  if (answer.host) {
    document.title = "Rack " + answer.host;
    $("title").textContent = "Rack " + answer.host;
  }
  for (const action of answer.actions || []) {
    onActionEvent(action, false);
  }
}
