// Talking to the daemon: reads, and writes with the token the access rules ask for.

import { $ } from "./format.js";

export const API = "/api/v1";
const TOKEN_KEY = "talvor-token";

export async function getJson(url) {
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) {
    throw new Error(url + ": " + response.status);
  }
  return response.json();
}

export function sensorPath(board, id) {
  return "boards/" + encodeURIComponent(board) + "/sensors/" + encodeURIComponent(id);
}

// A write with the access rules of the API: a trusted address needs nothing, any other the
// token, asked for once and kept in this tab's sessionStorage.
export async function putValue(path, value) {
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

export async function errorText(response) {
  try {
    const body = await response.json();
    return body.error || String(response.status);
  } catch (e) {
    return String(response.status);
  }
}
