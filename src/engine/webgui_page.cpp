// The page of the web configuration server: one HTML document with its
// script and style inline; it asks nothing of any other server except the
// OAuth sign-in window, which the user opens.
#include "engine/webgui.h"

namespace webgui {

const char* const kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orbisk connections</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 2em auto; max-width: 56em; color: #222; }
  h1 { font-size: 1.4em; margin-bottom: 0.2em; }
  #about { color: #666; margin-bottom: 1.5em; }
  table { border-collapse: collapse; width: 100%; margin-bottom: 1.5em; }
  th, td { text-align: left; padding: 0.35em 0.6em; border-bottom: 1px solid #ddd; }
  fieldset { border: 1px solid #ccc; padding: 1em; }
  label { display: block; margin: 0.4em 0; }
  label span { display: inline-block; width: 9em; }
  input, select { width: 20em; }
  button { margin-right: 0.5em; }
  #status { min-height: 1.4em; color: #a00; margin: 0.8em 0; }
  #token { font-family: monospace; word-break: break-all; }
</style>
</head>
<body>
<h1>Connections</h1>
<div id="about"></div>
<table>
  <thead><tr><th>Name</th><th>Type</th><th>Server</th><th>User</th><th></th></tr></thead>
  <tbody id="drives"></tbody>
</table>
<div id="status" role="status"></div>
<form id="editor">
<fieldset>
  <legend id="editor-title">New connection</legend>
  <input type="hidden" id="f-id">
  <label><span>Name</span><input id="f-name" required></label>
  <label><span>Type</span><select id="f-type">
    <option>s3</option><option>sftp</option><option>webdav</option><option>ftp</option>
    <option>gdrive</option><option>gcloud</option><option>dropbox</option><option>box</option>
    <option>onedrivebusiness</option><option>quorvane</option>
  </select></label>
  <label><span>Server</span><input id="f-host"></label>
  <label><span>User name</span><input id="f-username"></label>
  <label><span>Password</span><input id="f-password" type="password" autocomplete="new-password"></label>
  <label><span>Remote folder</span><input id="f-remotePath"></label>
  <button type="submit" id="save">Save</button>
  <button type="button" id="cancel">Cancel</button>
  <button type="button" id="signin">Sign in</button>
  <div id="token"></div>
</fieldset>
</form>
<script>
"use strict";
const FIELDS = ["name", "type", "host", "username", "password", "remotePath"];
const OAUTH = {
  gdrive: { url: "https://accounts.google.com/o/oauth2/v2/auth", client_id: "orbisk-gdrive", scope: "https://www.googleapis.com/auth/drive" },
  gcloud: { url: "https://accounts.google.com/o/oauth2/v2/auth", client_id: "orbisk-gcloud", scope: "https://www.googleapis.com/auth/devstorage.full_control" },
  dropbox: { url: "https://www.dropbox.com/oauth2/authorize", client_id: "orbisk-dropbox", scope: "" },
  box: { url: "https://account.box.com/api/oauth2/authorize", client_id: "orbisk-box", scope: "" },
  onedrivebusiness: { url: "https://login.microsoftonline.com/common/oauth2/v2.0/authorize", client_id: "orbisk-onedrive", scope: "offline_access Files.ReadWrite.All" },
  quorvane: { url: "https://app.quorvane.com/oauth/authorize", client_id: "orbisk-quorvane", scope: "" }
};
let drives = [];
const $ = (id) => document.getElementById(id);
function status(text) { $("status").textContent = text || ""; }

async function call(method, path, body) {
  const options = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const reply = await fetch(path, options);
  const text = await reply.text();
  if (!reply.ok) throw new Error(text || ("HTTP " + reply.status));
  return text ? JSON.parse(text) : null;
}

function render() {
  const body = $("drives");
  body.textContent = "";
  for (const drive of drives) {
    const row = document.createElement("tr");
    row.dataset.id = drive.id || "";
    for (const key of ["name", "type", "host", "username"]) {
      const cell = document.createElement("td");
      cell.className = "c-" + key;
      cell.textContent = drive[key] || "";
      row.appendChild(cell);
    }
    const actions = document.createElement("td");
    const edit = document.createElement("button");
    edit.textContent = "Edit";
    edit.className = "edit";
    edit.onclick = () => startEdit(drive);
    const remove = document.createElement("button");
    remove.textContent = "Delete";
    remove.className = "delete";
    remove.onclick = () => removeDrive(drive);
    actions.append(edit, remove);
    row.appendChild(actions);
    body.appendChild(row);
  }
}

async function load() {
  try {
    drives = await call("GET", "/api/drives");
    render();
    status("");
  } catch (e) { status("Cannot read the connections: " + e.message); }
}

function startEdit(drive) {
  $("editor-title").textContent = drive ? "Edit " + drive.name : "New connection";
  $("f-id").value = drive ? drive.id : "";
  for (const key of FIELDS) $("f-" + key).value = drive && key !== "password" ? (drive[key] || "") : (key === "type" ? "s3" : "");
  $("token").textContent = "";
}

async function save(event) {
  event.preventDefault();
  const id = $("f-id").value;
  const old = drives.find((d) => d.id === id);
  const record = Object.assign({}, old || {});
  delete record.serviceStatus;
  for (const key of FIELDS) {
    const value = $("f-" + key).value;
    if (key === "password" && value === "") { delete record.password; continue; }
    record[key] = value;
  }
  if ($("token").dataset.refresh) record.refreshToken = $("token").dataset.refresh;
  try {
    if (id) await call("PATCH", "/api/drives/" + encodeURIComponent(id), record);
    else await call("POST", "/api/drives", record);
    startEdit(null);
    await load();
  } catch (e) { status("Cannot save: " + e.message); }
}

async function removeDrive(drive) {
  try {
    await call("DELETE", "/api/drives/" + encodeURIComponent(drive.id));
    await load();
  } catch (e) { status("Cannot delete: " + e.message); }
}

async function signIn() {
  const type = $("f-type").value;
  const service = Object.assign({}, OAUTH[type] || {}, (window.authorizeOverrides || {})[type] || {});
  if (!service.url) { status("The " + type + " connection does not sign in through a browser"); return; }
  const redirect = location.origin + "/oauth";
  // Opened at once, while the click still allows a window; the address
  // follows once the server has started the sign-in.
  const popup = window.open("", "orbisk-signin", "width=600,height=700");
  if (!popup) { status("The sign-in window was blocked"); return; }
  // The server keeps the PKCE verifier; the page gets the state and the
  // challenge only.
  let started;
  try { started = await call("POST", "/oauth/start/" + type); }
  catch (e) { popup.close(); status("The sign-in could not start: " + e.message); return; }
  const state = started.state;
  const url = new URL(service.url);
  url.searchParams.set("response_type", "code");
  url.searchParams.set("client_id", service.client_id);
  url.searchParams.set("redirect_uri", redirect);
  url.searchParams.set("state", state);
  url.searchParams.set("code_challenge", started.code_challenge);
  url.searchParams.set("code_challenge_method", started.code_challenge_method);
  if (service.scope) url.searchParams.set("scope", service.scope);
  popup.location.href = url.toString();
  const code = await new Promise((resolve) => {
    const timer = setInterval(() => {
      if (popup.closed) { clearInterval(timer); resolve(""); return; }
      let here = "";
      try { here = popup.location.href; } catch (e) { return; }
      if (!here.startsWith(redirect)) return;
      clearInterval(timer);
      const params = new URL(here).searchParams;
      popup.close();
      resolve(params.get("state") === state ? (params.get("code") || "") : "");
    }, 200);
  });
  if (!code) { status("The sign-in did not finish"); return; }
  const form = new URLSearchParams({ grant_type: "authorization_code", code, redirect_uri: redirect, client_id: service.client_id, state });
  try {
    const reply = await fetch("/oauth/authorize/" + type, {
      method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: form.toString() });
    const token = JSON.parse(await reply.text() || "{}");
    if (!reply.ok || !token.access_token) throw new Error("no token");
    $("token").textContent = "Signed in: " + token.access_token;
    $("token").dataset.refresh = token.refresh_token || "";
    status("");
  } catch (e) { status("The sign-in failed: " + e.message); }
}

$("editor").addEventListener("submit", save);
$("cancel").onclick = () => startEdit(null);
$("signin").onclick = signIn;
call("GET", "/api/settings").then((s) => {
  $("about").textContent = s.hostname + " \u00b7 version " + s.version;
  window.authorizeOverrides = s.authorize || {};
}).catch(() => {});
startEdit(null);
load();
</script>
</body>
</html>
)PAGE";

} // namespace webgui
