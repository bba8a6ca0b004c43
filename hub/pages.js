// What the hub's pages share: making elements, writing a time, asking the
// hub for JSON (its one-line refusal as the error) and saying it failed.
"use strict";

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function when(utc) { return utc ? utc.replace("T", " ").replace(/\.\d+Z$/, "") : "never"; }

async function json(url) {
  const answer = await fetch(url);
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error || answer.statusText);
  return body;
}

// Says on the page's banner why the hub could not answer, or takes the
// banner away once it did (`error` null).
function problem(error) {
  const banner = document.getElementById("problem");
  banner.hidden = !error;
  if (!error) return;
  banner.textContent = "The network's database cannot be read: " + error.message;
  document.body.dataset.ready = "1";
}
