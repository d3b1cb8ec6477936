// The events stream: readings and actions applied as they come, in slices, and every board read
// again when the daemon cut the stream off.

import { onActionEvent, onLimitEvent, onValueEvent, worstLimit } from "./alarms.js";
import { LIMIT_LABEL } from "./bands.js";
import { API, getJson } from "./daemon.js";
import { $, formatTime, parseEventTime } from "./format.js";
import { boards, leafMap, numberOrNull, setReading, updateRackState } from "./rack.js";

let pendingEvents = [];
let losses = 0; // streams the daemon closed because the page fell behind
let flushScheduled = false;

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

export function connectEvents() {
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
