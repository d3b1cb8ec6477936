// The daemon's health: its status, the reasons and each worker's passes.

import { getJson } from "./daemon.js";
import { $, el } from "./format.js";

export async function refreshHealth() {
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
