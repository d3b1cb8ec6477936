// The fans: each one's speed and reference, and setting them all.

import { API, errorText, getJson, putValue } from "./daemon.js";
import { $, el, formatNumber } from "./format.js";

export async function refreshFans() {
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

export async function setFans(event) {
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
