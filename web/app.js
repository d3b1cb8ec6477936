// The rack page: every board's sensors coloured by band, the fans, alarms and actions, health and
// the last hour's plots, kept live from the daemon's events stream.
"use strict";

(function () {
  const API = "/api/v1";
  const TOKEN_KEY = "talvor-token";
  const LIMITS = ["lnr", "lc", "lnc", "hnc", "hc", "hnr"];
  const LIMIT_LABEL = { hnr: "HNR", hc: "HC", hnc: "HNC", lnr: "LNR", lc: "LC", lnc: "LNC" };
  const LIMIT_BAND = {
    hnr: "non-recoverable", lnr: "non-recoverable",
    hc: "critical", lc: "critical",
    hnc: "non-critical", lnc: "non-critical",
  };
  const BAND_ORDER = ["none", "normal", "non-critical", "critical", "non-recoverable"];
  const HOUR_MS = 3600 * 1000;
  const MAX_ENTRIES = 200;
  const HOTTEST_COUNT = 5;
  const PLOT_COLOURS = ["#c62828", "#ef6c00", "#6a1b9a", "#1565c0", "#2e7d32"];
  // Boards open at load on a small rack; a large one starts folded (its names all shown).
  const OPEN_BOARDS_UP_TO = 12;
  const LOAD_CONCURRENCY = 6;

  const boards = new Map(); // board name -> board model
  const entries = []; // alarm and action entries, newest first
  const plots = { hottest: [], fans: [] }; // series: {label, points: [[ms, value], ...]}
  let pendingEvents = [];
  let losses = 0; // streams the daemon closed because the page fell behind
  let flushScheduled = false;

  const $ = (id) => document.getElementById(id);

  function el(tag, attrs, text) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        node.setAttribute(k, v);
      }
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }

  function formatNumber(v) {
    if (v === null || v === undefined || Number.isNaN(v)) {
      return "";
    }
    return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(6)));
  }

  // Event times are RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
  function parseEventTime(text) {
    const ms = typeof text === "string" ? Date.parse(text) : NaN;
    return Number.isNaN(ms) ? Date.now() : ms;
  }

  function formatTime(ms) {
    return ms === null ? "" : new Date(ms).toLocaleTimeString();
  }

  // ---- talking to the daemon ----

  async function getJson(url) {
    const response = await fetch(url, { cache: "no-store" });
    if (!response.ok) {
      throw new Error(url + ": " + response.status);
    }
    return response.json();
  }

  function sensorPath(board, id) {
    return "boards/" + encodeURIComponent(board) + "/sensors/" + encodeURIComponent(id);
  }

  // A write with the access rules of the API: a trusted address needs nothing, any other the
  // token, asked for once and kept in this tab's sessionStorage.
  async function putValue(path, value) {
    for (;;) {
      const headers = { "Content-Type": "application/json" };
      const token = sessionStorage.getItem(TOKEN_KEY);
      if (token) {
        headers.Authorization = "Bearer " + token;
      }
      const response = await fetch(API + "/nodes/" + path, {
        method: "PUT",
        headers,
        body: JSON.stringify({ value }),
      });
      if (response.status !== 401) {
        return response;
      }
      if (token) {
        sessionStorage.removeItem(TOKEN_KEY);
      }
      const entered = await askToken(token ? "The token was refused." : "");
      if (entered === null) {
        return response;
      }
      sessionStorage.setItem(TOKEN_KEY, entered);
    }
  }

  function askToken(message) {
    const form = $("token-form");
    const input = $("token-input");
    $("token-message").textContent = message;
    form.hidden = false;
    input.value = "";
    input.focus();
    return new Promise((resolve) => {
      const done = (value) => {
        form.hidden = true;
        form.removeEventListener("submit", onSubmit);
        $("token-cancel").removeEventListener("click", onCancel);
        resolve(value);
      };
      const onSubmit = (event) => {
        event.preventDefault();
        done(input.value.trim());
      };
      const onCancel = () => done(null);
      form.addEventListener("submit", onSubmit);
      $("token-cancel").addEventListener("click", onCancel);
    });
  }

  async function errorText(response) {
    try {
      const body = await response.json();
      return body.error || String(response.status);
    } catch (e) {
      return String(response.status);
    }
  }

  // ---- bands ----

  function beyond(value, high, low) {
    return (high !== null && value > high) || (low !== null && value < low);
  }

  // Strict comparisons, as the monitor's notifications; a missing limit is never passed.
  function bandOf(sensor) {
    const v = sensor.value;
    if (v === null || v === undefined || Number.isNaN(v)) {
      return "none";
    }
    if (beyond(v, sensor.hnr, sensor.lnr)) {
      return "non-recoverable";
    }
    if (beyond(v, sensor.hc, sensor.lc)) {
      return "critical";
    }
    if (beyond(v, sensor.hnc, sensor.lnc)) {
      return "non-critical";
    }
    return "normal";
  }

  // ---- boards ----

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

  function leafMap(node) {
    const leaves = {};
    for (const child of node.children || []) {
      if (typeof child === "object") {
        leaves[child.name] = child;
      }
    }
    return leaves;
  }

  function numberOrNull(leaf) {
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
  function updateBoardBadge(board) {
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

  function setReading(sensor, value, error) {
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

  async function loadBoards() {
    const started = performance.now();
    let top;
    try {
      top = await getJson(API + "/nodes/boards?depth=1");
    } catch (e) {
      $("board-count").textContent = "(cannot read the boards: " + e.message + ")";
      return;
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
    await loadActions();
    await openAlarmsAtLoad();
    updateRackState();
    refreshHottest();
  }

  // ---- alarms and actions ----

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
  function onLimitEvent(sensor, limit, value, time) {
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

  function onValueEvent(sensor, value, time) {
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
  async function openAlarmsAtLoad() {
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

  function worstLimit(sensor) {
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

  function onActionEvent(event, live) {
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

  // What is wrong at first sight: the worst open alarm and the boards down or off.
  function updateRackState() {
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

  async function loadActions() {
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

  // ---- the events stream ----

  function handleEvent(event) {
    const parts = typeof event.path === "string" ? event.path.split("/") : [];
    const isReading = parts.length === 5 && parts[0] === "boards" && parts[2] === "sensors" &&
      (typeof event.type === "number" && (event.type === 0 || event.type === 1));
    if (!isReading) {
      onActionEvent(event, true);
      return;
    }
    const board = boards.get(parts[1]);
    const sensor = board ? board.sensors.get(parts[3]) : undefined;
    if (!sensor) {
      return; // the board's first load reads it anyway
    }
    const leaf = parts[4];
    const value = typeof event.value === "number" ? event.value : null;
    setReading(sensor, value, "");
    const isLimit = event.type === 1 && LIMIT_LABEL[leaf] !== undefined;
    // Most events of a large rack are plain readings of sensors nobody plots: no time needed.
    if (!isLimit && !sensor.alarm && !sensor.series) {
      return;
    }
    const time = parseEventTime(event.time);
    if (isLimit) {
      onLimitEvent(sensor, leaf, value, time);
    } else if (leaf === "value") {
      onValueEvent(sensor, value, time);
    }
    if (sensor.series && value !== null) {
      sensor.series.points.push([time, value]);
    }
  }

  // Applies the queued events in slices of about 20 ms, so a burst of a whole rack's readings
  // never holds the page for long.
  function flushEvents() {
    const started = performance.now();
    let done = 0;
    let newest = null;
    while (done < pendingEvents.length) {
      try {
        newest = JSON.parse(pendingEvents[done++]);
        handleEvent(newest);
      } catch (e) {
        // a malformed event is skipped; the next reading brings the state
      }
      if (done % 256 === 0 && performance.now() - started > 20) {
        break;
      }
    }
    pendingEvents = pendingEvents.slice(done);
    if (newest) {
      // How fresh the live view is: the time of the newest event applied.
      const time = parseEventTime(newest.time);
      document.body.dataset.lastEvent = String(time);
      $("last-event").textContent = "updated " + formatTime(time);
    }
    updateRackState();
    if (pendingEvents.length) {
      setTimeout(flushEvents, 0);
    } else {
      flushScheduled = false;
    }
  }

  function connectEvents() {
    const badge = $("stream-badge");
    const source = new EventSource(API + "/events?path=");
    source.onopen = () => {
      badge.textContent = "live";
      badge.className = "badge ok";
    };
    source.onmessage = (message) => {
      pendingEvents.push(message.data); // parsed when applied, in slices
      // Applied in batches, so a burst of a whole rack's readings costs one layout.
      if (!flushScheduled) {
        flushScheduled = true;
        setTimeout(flushEvents, 100);
      }
    };
    // The daemon closes a stream it could not keep up with; the readings are read again.
    source.addEventListener("overflow", () => {
      // Reconnected at once rather than after the browser's retry delay.
      source.close();
      connectEvents();
      losses += 1;
      document.body.dataset.losses = String(losses);
      badge.textContent = "live: " + losses + (losses === 1 ? " loss" : " losses") + ", read again";
      reloadReadings();
    });
    source.onerror = () => {
      badge.textContent = "live: reconnecting";
      badge.className = "badge down";
    };
  }

  // After a lost stream every board is read again, open ones first: a lost crossing or return
  // to normal must still open or close its alarm, and folded boards' counts must stay true.
  let reloading = false;
  async function reloadReadings() {
    if (reloading) {
      return;
    }
    reloading = true;
    const order = [...boards.values()].sort((a, b) => Number(b.element.open) - Number(a.element.open));
    for (const board of order) {
      try {
        const node = await getJson(API + "/nodes/boards/" + encodeURIComponent(board.name) + "/sensors?depth=2");
        for (const sensorNode of node.children || []) {
          const sensor = board.sensors.get(sensorNode.name);
          if (!sensor) {
            continue;
          }
          const leaves = leafMap(sensorNode);
          setReading(sensor, numberOrNull(leaves.value), leaves.value && leaves.value.error);
          if (sensor.alarm && sensor.band === "normal") {
            onValueEvent(sensor, sensor.value, Date.now());
          } else if (!sensor.alarm && sensor.band !== "normal" && sensor.band !== "none") {
            onLimitEvent(sensor, worstLimit(sensor), sensor.value, Date.now());
          }
        }
      } catch (e) {
        // the next event or loss reads it again
      }
    }
    reloading = false;
  }

  // ---- health ----

  async function refreshHealth() {
    let health;
    try {
      health = await getJson("/healthz");
    } catch (e) {
      health = { status: "unreachable", reasons: [e.message], workers: [] };
    }
    const status = health.status || "?";
    $("health-status").textContent = status;
    const badge = $("health-badge");
    badge.textContent = "health: " + status;
    badge.className = "badge " + (status === "ok" ? "ok" : status === "degraded" ? "degraded" : "failing");
    const reasons = $("health-reasons");
    reasons.replaceChildren(...(health.reasons || []).map((r) => el("li", null, String(r))));
    const body = $("workers").tBodies[0];
    body.replaceChildren(...(health.workers || []).map((w) => {
      const row = el("tr");
      row.append(el("td", null, w.name), el("td", null, w.state),
        el("td", { class: "number" }, String(w.passes)),
        el("td", { class: "number" }, String(w.failed_passes)),
        el("td", { class: "number" }, w.failed_reads === undefined ? "" : String(w.failed_reads)),
        el("td", { class: "number" },
          typeof w.last_pass_seconds === "number" ? (w.last_pass_seconds * 1000).toFixed(1) : ""));
      return row;
    }));
  }

  // ---- fans ----

  async function refreshFans() {
    let fans;
    try {
      fans = await getJson(API + "/fans");
    } catch (e) {
      $("fans-mean").textContent = "not available";
      return;
    }
    $("fans-mean").textContent = formatNumber(fans.mean);
    const refs = fans.fans.map((f) => f.reference).filter((r) => typeof r === "number");
    $("fans-reference-mean").textContent =
      refs.length ? formatNumber(Math.round(refs.reduce((a, b) => a + b, 0) / refs.length)) : "";
    const body = $("fans").tBodies[0];
    body.replaceChildren(...fans.fans.map((f) => {
      const row = el("tr", { "data-fan": f.name });
      row.append(el("td", null, f.name.replace(/_/g, " ")),
        el("td", { class: "number speed" }, f.speed === null ? "no reading" : formatNumber(f.speed)),
        el("td", { class: "number reference" }, f.reference === null ? "no reading" : formatNumber(f.reference)));
      return row;
    }));
  }

  async function setFans(event) {
    event.preventDefault();
    const message = $("fans-message");
    const rpm = Number($("fans-input").value);
    message.textContent = "setting...";
    message.className = "";
    let response;
    try {
      response = await putValue("fans", rpm);
    } catch (e) {
      message.textContent = "failed: " + e.message;
      message.className = "error";
      return;
    }
    if (response.ok) {
      message.textContent = "set to " + rpm + " RPM";
      message.dataset.result = "ok";
      refreshFans();
    } else {
      message.textContent = "refused (" + response.status + "): " + (await errorText(response));
      message.className = "error";
      message.dataset.result = String(response.status);
    }
  }

  // ---- plots ----

  function hottestSensors() {
    const temperatures = [];
    for (const board of boards.values()) {
      for (const sensor of board.sensors.values()) {
        if (sensor.type === "TEMPERATURE" && sensor.value !== null) {
          temperatures.push(sensor);
        }
      }
    }
    temperatures.sort((a, b) => b.value - a.value);
    return temperatures.slice(0, HOTTEST_COUNT);
  }

  async function historyPoints(path) {
    try {
      const points = await getJson(API + "/history?path=" + path);
      return points.map(([t, v]) => [t * 1000, v]);
    } catch (e) {
      return [];
    }
  }

  async function refreshHottest() {
    const chosen = hottestSensors();
    const series = await Promise.all(chosen.map(async (sensor) => ({
      key: sensor.board + "/" + sensor.id,
      label: sensor.board + " " + (sensor.name || sensor.id),
      sensor,
      points: await historyPoints(sensorPath(sensor.board, sensor.id)),
    })));
    for (const old of plots.hottest) {
      old.sensor.series = null;
    }
    for (const s of series) {
      s.sensor.series = s; // live readings are appended to it
    }
    plots.hottest = series;
    drawPlot($("plot-temperatures"), plots.hottest, $("legend-temperatures"));
  }

  async function refreshFanPlot() {
    plots.fans = [{ key: "fans", label: "reference", points: await historyPoints("fans") }];
    drawPlot($("plot-fans"), plots.fans, null);
  }

  const SVG = "http://www.w3.org/2000/svg";

  function svg(tag, attrs, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      node.setAttribute(k, v);
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }

  // Plain SVG: one polyline per series over the last hour, gaps where there was no reading.
  function drawPlot(target, seriesList, legend) {
    const width = 600, height = 220, left = 44, right = 8, top = 8, bottom = 22;
    const now = Date.now();
    const from = now - HOUR_MS;
    const visible = seriesList.map((s) => ({
      ...s, points: s.points.filter(([t]) => t >= from),
    }));
    for (const s of seriesList) {
      s.points = s.points.filter(([t]) => t >= from); // keep memory to the hour shown
    }
    const values = visible.flatMap((s) => s.points.map(([, v]) => v)).filter((v) => v !== null);
    target.replaceChildren();
    if (values.length === 0) {
      target.append(svg("text", { x: width / 2, y: height / 2, "text-anchor": "middle" }, "no history yet"));
      if (legend) {
        legend.replaceChildren();
      }
      return;
    }
    let low = Math.min(...values);
    let high = Math.max(...values);
    if (high - low < 1e-9) {
      low -= 1;
      high += 1;
    }
    const pad = (high - low) * 0.05;
    low -= pad;
    high += pad;
    const x = (t) => left + ((t - from) / HOUR_MS) * (width - left - right);
    const y = (v) => top + (1 - (v - low) / (high - low)) * (height - top - bottom);
    // Enough decimals that the five ticks differ: down to the first digit of their step.
    const decimals = Math.min(6, Math.max(0, -Math.floor(Math.log10((high - low) / 4))));
    for (let i = 0; i <= 4; ++i) {
      const v = low + ((high - low) * i) / 4;
      target.append(svg("line", { class: "grid", x1: left, x2: width - right, y1: y(v), y2: y(v) }));
      target.append(svg("text", { x: left - 4, y: y(v) + 3, "text-anchor": "end" }, v.toFixed(decimals)));
    }
    for (let m = 0; m <= 60; m += 15) {
      const t = from + m * 60000;
      target.append(svg("text", { x: x(t), y: height - 6, "text-anchor": "middle" }, m === 60 ? "now" : "-" + (60 - m) + " min"));
    }
    target.append(svg("line", { class: "axis", x1: left, x2: left, y1: top, y2: height - bottom }));
    target.append(svg("line", { class: "axis", x1: left, x2: width - right, y1: height - bottom, y2: height - bottom }));
    visible.forEach((s, index) => {
      const colour = PLOT_COLOURS[index % PLOT_COLOURS.length];
      let run = [];
      const flush = () => {
        if (run.length) {
          target.append(svg("polyline", { points: run.join(" "), stroke: colour, "data-series": s.key }));
          run = [];
        }
      };
      for (const [t, v] of s.points) {
        if (v === null) {
          flush();
        } else {
          run.push(x(t).toFixed(1) + "," + y(v).toFixed(1));
        }
      }
      flush();
    });
    if (legend) {
      legend.replaceChildren(...visible.map((s, index) => {
        const item = el("li", null);
        const swatch = el("span");
        swatch.style.background = PLOT_COLOURS[index % PLOT_COLOURS.length];
        item.append(swatch, document.createTextNode(s.label));
        return item;
      }));
    }
  }

  function redrawPlots() {
    drawPlot($("plot-temperatures"), plots.hottest, $("legend-temperatures"));
  }

  // ---- start ----

  function start() {
    $("fans-form").addEventListener("submit", setFans);
    $("unfold-all").addEventListener("click", () => {
      for (const board of boards.values()) {
        board.element.open = true;
      }
    });
    $("fold-all").addEventListener("click", () => {
      for (const board of boards.values()) {
        board.element.open = false;
      }
    });
    connectEvents();
    loadBoards();
    refreshHealth();
    refreshFans();
    refreshFanPlot();
    setInterval(refreshHealth, 5000);
    setInterval(refreshFans, 3000);
    setInterval(redrawPlots, 10000);
    setInterval(refreshHottest, 60000);
    setInterval(refreshFanPlot, 30000);
  }

  start();
})();
