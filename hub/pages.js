// What the hub's pages share: making elements, writing a time, and asking
// the hub for JSON (its one-line refusal as the error).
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
