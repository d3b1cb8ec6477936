// The last hour's plots: the hottest temperatures and the fans' reference speed, as plain SVG.

import { API, getJson, sensorPath } from "./daemon.js";
import { $, el, svg } from "./format.js";
import { boards } from "./rack.js";

const HOUR_MS = 3600 * 1000;
const HOTTEST_COUNT = 5;
const PLOT_COLOURS = ["#c62828", "#ef6c00", "#6a1b9a", "#1565c0", "#2e7d32"];

const plots = { hottest: [], fans: [] }; // series: {label, points: [[ms, value], ...]}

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

export async function refreshHottest() {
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

export async function refreshFanPlot() {
  plots.fans = [{ key: "fans", label: "reference", points: await historyPoints("fans") }];
  drawPlot($("plot-fans"), plots.fans, null);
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

export function redrawPlots() {
  drawPlot($("plot-temperatures"), plots.hottest, $("legend-temperatures"));
}
