// The rack page: every board's sensors coloured by band, the fans, alarms and actions, health and
// the last hour's plots, kept live from the daemon's events stream. This file starts it all.

import { loadActions, openAlarmsAtLoad } from "./alarms.js";
import { refreshFans, setFans } from "./fans.js";
import { $ } from "./format.js";
import { refreshHealth } from "./health.js";
import { redrawPlots, refreshFanPlot, refreshHottest } from "./plots.js";
import { boards, loadBoards, updateRackState } from "./rack.js";
import { connectEvents } from "./stream.js";

// The boards first, then what needs them: the daemon's last actions, the alarms already open,
// the hottest sensors' plot.
async function loadRack() {
  if (!(await loadBoards())) {
    return;
  }
  await loadActions();
  await openAlarmsAtLoad();
  updateRackState();
  refreshHottest();
}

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
  loadRack();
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
