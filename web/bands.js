// A sensor's band: which of its six limits its reading is beyond.

export const LIMITS = ["lnr", "lc", "lnc", "hnc", "hc", "hnr"];
export const LIMIT_LABEL = { hnr: "HNR", hc: "HC", hnc: "HNC", lnr: "LNR", lc: "LC", lnc: "LNC" };
export const LIMIT_BAND = {
  hnr: "non-recoverable", lnr: "non-recoverable",
  hc: "critical", lc: "critical",
  hnc: "non-critical", lnc: "non-critical",
};
export const BAND_ORDER = ["none", "normal", "non-critical", "critical", "non-recoverable"];

function beyond(value, high, low) {
  return (high !== null && value > high) || (low !== null && value < low);
}

// Strict comparisons, as the monitor's notifications; a missing limit is never passed.
export function bandOf(sensor) {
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
