// The console page: polls the backend's console routes and renders with textContent only,
// so nothing an agent sent can become markup.
"use strict";

const API = "api/";
const POLL_MS = 2000;
const MAX_ROWS = 100;
const state = { agent: "", dataset: "", lastSeq: 0, agents: [], generation: 0 };

function $(id) { return document.getElementById(id); }

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (cls) node.className = cls;
  return node;
}

// This start's admin token, written into the page by the backend: every change carries it.
const ADMIN_TOKEN = (document.querySelector('meta[name="admin-token"]') || {}).content || "";

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (method !== "GET" && method !== "HEAD") init.headers["X-Admin-Token"] = ADMIN_TOKEN;
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const resp = await fetch(API + path, init);
  let doc = null;
  try { doc = await resp.json(); } catch (e) { doc = null; }
  if (!resp.ok) throw new Error((doc && doc.error) || ("HTTP " + resp.status));
  return doc;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== "" && v !== null && v !== undefined) q.set(k, v);
  const text = q.toString();
  return text ? "?" + text : "";
}

function shortTime(text) { return text ? text.replace("T", " ").replace(/\.\d+Z$/, "Z") : "—"; }

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

// ----- agents -------------------------------------------------------------------

function describe(msg, keys) {
  if (!msg) return "—";
  return keys.filter(k => msg[k] !== undefined && msg[k] !== null && msg[k] !== "")
    .map(k => k + " " + (typeof msg[k] === "object" ? JSON.stringify(msg[k]) : msg[k])).join(", ");
}

function renderAgents(list) {
  state.agents = list;
  const body = $("agents").querySelector("tbody");
  clear(body);
  $("no-agents").hidden = list.length > 0;
  for (const a of list) {
    const row = el("tr");
    row.dataset.agent = a.id;
    row.appendChild(el("td", a.id));
    row.appendChild(el("td", a.hostname || "—"));
    row.appendChild(el("td", a.os || "—"));
    row.appendChild(el("td", a.connected ? "connected" : "offline", a.connected ? "ok" : "bad"));
    row.appendChild(el("td", shortTime(a.last_seen)));
    const hb = el("td", describe(a.heartbeat, ["status", "agent_version", "uptime", "active_missions"]));
    hb.title = a.heartbeat_at ? "at " + a.heartbeat_at : "";
    row.appendChild(hb);
    const m = el("td", describe(a.metrics, ["cpu_percent", "memory_mb", "queue_size", "upload_errors"]));
    m.title = a.metrics_at ? "at " + a.metrics_at : "";
    row.appendChild(m);
    row.appendChild(el("td", a.events));
    body.appendChild(row);
  }
  const select = $("agent-select");
  const wanted = state.agent || (list.find(a => a.connected) || list[0] || {}).id || "";
  const ids = Array.from(select.options).map(o => o.value).join(",");
  if (ids !== list.map(a => a.id).join(",")) {
    clear(select);
    for (const a of list) {
      const opt = el("option", (a.hostname || "?") + " — " + a.id);
      opt.value = a.id;
      select.appendChild(opt);
    }
  }
  select.value = wanted;
  state.agent = select.value;
}

// ----- events -------------------------------------------------------------------

function summary(record) {
  for (const key of ["message", "process.command_line", "event.action", "rule.name"]) {
    if (typeof record[key] === "string" && record[key]) return key + ": " + record[key];
  }
  const text = JSON.stringify(record);
  return text.length > 300 ? text.slice(0, 300) + "…" : text;
}

function eventRow(e) {
  const row = el("tr");
  row.appendChild(el("td", shortTime(e.received_at)));
  row.appendChild(el("td", e.agent_id.slice(0, 8)));
  row.appendChild(el("td", e.dataset || "—"));
  row.appendChild(el("td", summary(e.record), "summary"));
  return row;
}

async function refreshEvents(reset) {
  if (reset) { state.generation++; state.lastSeq = 0; clear($("events").querySelector("tbody")); }
  const generation = state.generation;
  const doc = await call("GET", "events" + query({ dataset: state.dataset, since_seq: state.lastSeq || "", limit: MAX_ROWS }));
  if (generation !== state.generation) return;  // the filter changed while this was on its way
  const body = $("events").querySelector("tbody");
  // Newest first: the new rows go on top, in their order.
  const first = body.firstChild;
  for (const e of doc.events) body.insertBefore(eventRow(e), first);
  while (body.childNodes.length > MAX_ROWS) body.removeChild(body.lastChild);
  if (doc.events.length) state.lastSeq = Math.max(state.lastSeq, doc.events[0].seq);
  $("event-count").textContent = String(doc.count);
}

async function refreshDatasets() {
  const doc = await call("GET", "datasets");
  const select = $("dataset-filter");
  const have = new Set(Array.from(select.options).map(o => o.value));
  for (const d of doc.datasets) {
    const value = d.dataset === null ? "" : d.dataset;
    if (!value || have.has(value)) continue;
    const opt = el("option", value);
    opt.value = value;
    select.appendChild(opt);
  }
}

// ----- chart --------------------------------------------------------------------

async function refreshChart() {
  const doc = await call("GET", "events-per-minute?minutes=30");
  const svg = $("chart");
  const ns = "http://www.w3.org/2000/svg";
  clear(svg);
  const mins = doc.minutes;
  const peak = Math.max(1, ...mins.map(m => m.count));
  const width = 600, height = 120, gap = 2;
  const bar = width / Math.max(1, mins.length);
  mins.forEach((m, i) => {
    const h = Math.round((m.count / peak) * (height - 14));
    const rect = document.createElementNS(ns, "rect");
    rect.setAttribute("x", String(i * bar + gap / 2));
    rect.setAttribute("y", String(height - h));
    rect.setAttribute("width", String(Math.max(1, bar - gap)));
    rect.setAttribute("height", String(h));
    const title = document.createElementNS(ns, "title");
    title.textContent = m.minute + ": " + m.count;
    rect.appendChild(title);
    svg.appendChild(rect);
  });
  const label = (x, text, anchor) => {
    const t = document.createElementNS(ns, "text");
    t.setAttribute("x", String(x));
    t.setAttribute("y", "136");
    t.setAttribute("text-anchor", anchor);
    t.textContent = text;
    svg.appendChild(t);
  };
  if (mins.length) {
    label(0, mins[0].minute.slice(11, 16), "start");
    label(width, mins[mins.length - 1].minute.slice(11, 16), "end");
  }
  const top = document.createElementNS(ns, "text");
  top.setAttribute("x", "0");
  top.setAttribute("y", "10");
  top.textContent = "peak " + peak;
  svg.appendChild(top);
}

// ----- missions -----------------------------------------------------------------

async function loadMissions() {
  const doc = await call("GET", "missions");
  $("missions").value = JSON.stringify(doc, null, 2);
  $("missions-status").textContent = "";
}

async function saveMissions() {
  let doc;
  try { doc = JSON.parse($("missions").value); } catch (e) {
    $("missions-status").textContent = "not valid JSON: " + e.message;
    return;
  }
  try {
    const r = await call("PUT", "missions", doc);
    $("missions-status").textContent = "saved; config_updated sent to " + r.notified + " agent connection(s)";
  } catch (e) {
    $("missions-status").textContent = "not saved: " + e.message;
  }
}

// ----- remote work --------------------------------------------------------------

function sleep(ms) { return new Promise(resolve => setTimeout(resolve, ms)); }

async function waitFor(fetchOnce, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const got = await fetchOnce();
    if (got) return got;
    await sleep(300);
  }
  return null;
}

async function runCommand(ev) {
  ev.preventDefault();
  const out = $("command-output");
  const line = $("command-line").value;
  if (!state.agent) { out.textContent = "no agent to run it on"; return; }
  out.textContent = "sent, waiting for the agent…";
  try {
    const sent = await call("POST", "command", { agent_id: state.agent, line });
    const got = await waitFor(async () => {
      const r = await call("GET", "command/" + encodeURIComponent(sent.request_id) +
        query({ agent_id: state.agent, after_seq: sent.after_seq }));
      return r.response;
    }, 90000);
    if (!got) { out.textContent = "no response yet (request " + sent.request_id + ")"; return; }
    const parts = [];
    if (got.error) parts.push("error: " + got.error);
    if (got.exit_code !== undefined) parts.push("exit code " + got.exit_code +
      (got.duration_ms !== undefined ? " in " + got.duration_ms + " ms" : ""));
    if (got.stdout) parts.push(got.stdout);
    if (got.stderr) parts.push("stderr:\n" + got.stderr);
    out.textContent = parts.join("\n");
  } catch (e) {
    out.textContent = "failed: " + e.message;
  }
}

let samplePlaybooks = [];

async function loadPlaybooks() {
  const doc = await call("GET", "playbooks");
  samplePlaybooks = doc.playbooks;
  const select = $("playbook-select");
  clear(select);
  for (const p of samplePlaybooks) {
    const opt = el("option", p.name);
    opt.value = p.name;
    select.appendChild(opt);
  }
  describePlaybook();
}

function describePlaybook() {
  const p = samplePlaybooks.find(x => x.name === $("playbook-select").value);
  $("playbook-description").textContent = p ? p.description : "";
}

async function runPlaybook(ev) {
  ev.preventDefault();
  const box = $("playbook-result");
  clear(box);
  if (!state.agent) { box.textContent = "no agent to run it on"; return; }
  box.textContent = "sent, waiting for the run record…";
  try {
    const sent = await call("POST", "playbook", { agent_id: state.agent, name: $("playbook-select").value });
    const result = await waitFor(async () => {
      const r = await call("GET", "playbook/" + encodeURIComponent(sent.run_id) + query({ agent_id: state.agent }));
      return r.result;
    }, 120000);
    clear(box);
    if (!result) { box.textContent = "no result yet"; return; }
    box.appendChild(el("div", result.playbook_name + ": " + result.status + " (" + result.id + ")"));
    for (const s of result.steps || []) {
      let line = "  " + s.status.padEnd(8) + " " + s.name + " [" + s.action + "]";
      if (s.output) line += " → " + s.output;
      if (s.error) line += " ✗ " + s.error;
      box.appendChild(el("div", line));
    }
  } catch (e) {
    box.textContent = "failed: " + e.message;
  }
}

async function rotateKey() {
  const out = $("control-output");
  if (!state.agent) { out.textContent = "no agent"; return; }
  try {
    const r = await call("POST", "rotate-key", { agent_id: state.agent });
    out.textContent = "key version " + r.version + " (" + r.key + ") pushed, expires " + r.expires_at +
      "; the agent reconnects with it";
  } catch (e) {
    out.textContent = "rotation failed: " + e.message;
  }
}

async function loadFiles() {
  const doc = await call("GET", "files");
  const select = $("update-file");
  clear(select);
  for (const f of doc.files) {
    const opt = el("option", f.name + " (" + f.size + " bytes)");
    opt.value = f.name;
    select.appendChild(opt);
  }
}

async function pushUpdate(ev) {
  ev.preventDefault();
  const out = $("control-output");
  if (!state.agent) { out.textContent = "no agent"; return; }
  try {
    const r = await call("POST", "update", { agent_id: state.agent, version: $("update-version").value,
      file: $("update-file").value });
    out.textContent = "update " + r.version + " pushed (sha256 " + r.sha256.slice(0, 16) + "…)";
    const reports = await waitFor(async () => {
      const s = await call("GET", "update-status" + query({ agent_id: state.agent }));
      return s.reports.find(x => x.version === r.version && x.status !== "in_progress") ? s.reports : null;
    }, 60000);
    for (const x of (reports || []).filter(x => x.version === r.version).reverse()) {
      out.textContent += "\n" + x.status + ": " + x.message;
    }
  } catch (e) {
    out.textContent = "update failed: " + e.message;
  }
}

// ----- loop ---------------------------------------------------------------------

async function poll() {
  try {
    const doc = await call("GET", "agents");
    renderAgents(doc.agents);
    await refreshEvents(false);
    await refreshDatasets();
    await refreshChart();
    $("status").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    $("status").textContent = "backend unreachable: " + e.message;
  }
  setTimeout(poll, POLL_MS);
}

function start() {
  $("agent-select").addEventListener("change", e => { state.agent = e.target.value; });
  $("dataset-filter").addEventListener("change", e => {
    state.dataset = e.target.value;
    refreshEvents(true).catch(err => { $("status").textContent = err.message; });
  });
  $("command-form").addEventListener("submit", runCommand);
  $("playbook-form").addEventListener("submit", runPlaybook);
  $("playbook-select").addEventListener("change", describePlaybook);
  $("rotate-key").addEventListener("click", rotateKey);
  $("update-form").addEventListener("submit", pushUpdate);
  $("save-missions").addEventListener("click", saveMissions);
  $("reload-missions").addEventListener("click", () => loadMissions().catch(() => {}));
  Promise.all([loadMissions(), loadPlaybooks(), loadFiles()]).catch(e => { $("status").textContent = e.message; });
  poll();
}

start();
