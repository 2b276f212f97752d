/* The run's page: selection of one datagram at a time (click, arrow keys,
   the timeline, the list), its header read from its bytes, its fate, its
   message and both sides' trace lines around it; both sides' counters at
   the selected moment. Everything comes from the data inside the page. */
"use strict";
(function () {
  const HEADER_SIZE = 15;
  const NONE = 0xffffffff;
  // Header fields: [name as the dissector shows it, filter name, offset, width].
  const FIELDS = [
    ["Source port", "kivtcp.srcport", 0, 2],
    ["Destination port", "kivtcp.dstport", 2, 2],
    ["Sequence number", "kivtcp.seq", 4, 4],
    ["Acknowledgment number", "kivtcp.ack", 8, 4],
    ["SYN", "kivtcp.flags.syn", 12, 1],
    ["ACK", "kivtcp.flags.ack", 13, 1],
    ["FIN", "kivtcp.flags.fin", 14, 1],
  ];
  const SIGNS = { dropped: "\u2715", delayed: "\u25d4", received: "\u2713", never: "\u2013", sent: "\u2192" };
  const SIDES = ["client", "server"];

  const run = JSON.parse(document.getElementById("kiv-run").textContent);
  const dgs = run.datagrams.map((row) => Object.fromEntries(run.datagram_keys.map((k, i) => [k, row[i]])));
  const index = new Map(dgs.map((d, i) => [d.id, i]));
  const traces = {};
  for (const side of SIDES) {
    traces[side] = run.traces[side] ? run.traces[side].split("\n") : [];
  }
  const messages = new Map(run.messages.map((m) => [m.index, m]));
  const rounds = new Map(run.rounds.map((r) => [r.index, r]));

  const $ = (id) => document.getElementById(id);
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.append(c instanceof Node ? c : String(c));
    }
    return e;
  }

  // Bytes and their reading -------------------------------------------------
  function hexBytes(hex) {
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
    return out;
  }
  function bytesOf(d) {
    return hexBytes(run.raws[d.raw]);
  }
  function le(b, off, width) {
    let v = 0;
    for (let i = width - 1; i >= 0; i--) v = v * 256 + b[off + i];
    return v;
  }
  const ESCAPES = { 9: "\\t", 10: "\\n", 13: "\\r", 34: '\\"', 92: "\\\\" };
  // Control bytes and bytes that form no UTF-8 escaped, UTF-8 kept: the
  // dissector's reading of a payload's text.
  function printable(b) {
    let out = "";
    let i = 0;
    while (i < b.length) {
      const c = b[i];
      if (ESCAPES[c]) { out += ESCAPES[c]; i++; continue; }
      if (c >= 0x20 && c < 0x7f) { out += String.fromCharCode(c); i++; continue; }
      let n = 0;
      if (c >= 0xc2 && c <= 0xdf) n = 2;
      else if (c >= 0xe0 && c <= 0xef) n = 3;
      else if (c >= 0xf0 && c <= 0xf4) n = 4;
      let ok = n > 0 && i + n <= b.length;
      for (let k = 1; ok && k < n; k++) ok = b[i + k] >= 0x80 && b[i + k] <= 0xbf;
      if (ok) {
        const b2 = b[i + 1];
        ok = !((c === 0xe0 && b2 < 0xa0) || (c === 0xed && b2 > 0x9f) || (c === 0xf0 && b2 < 0x90) || (c === 0xf4 && b2 > 0x8f));
      }
      if (ok) {
        out += new TextDecoder().decode(b.subarray(i, i + n));
        i += n;
      } else {
        out += "\\x" + c.toString(16).padStart(2, "0");
        i++;
      }
    }
    return out;
  }
  function textUpToZero(b) {
    const z = b.indexOf(0);
    return z < 0 ? b : b.subarray(0, z);
  }

  // Times and words -----------------------------------------------------------
  // The diagram's clock: round n runs from n-1 T to n T; before the first
  // round and after the last, periods of real time.
  const clockPoints = [];
  for (const r of run.rounds.slice().sort((a, b) => a.index - b.index)) {
    for (const [real, nominal] of [[r.start, r.index - 1], [r.end, r.index]]) {
      const last = clockPoints[clockPoints.length - 1];
      if (!last || (real >= last[0] && nominal >= last[1])) clockPoints.push([real, nominal]);
    }
  }
  function periods(t) {
    const p = run.period_s, pts = clockPoints;
    if (!pts.length) return t / p;
    if (t <= pts[0][0]) return pts[0][1] - (pts[0][0] - t) / p;
    for (let k = 1; k < pts.length; k++) {
      const [t1, x1] = pts[k - 1], [t2, x2] = pts[k];
      if (t <= t2) return t2 === t1 ? x2 : x1 + ((x2 - x1) * (t - t1)) / (t2 - t1);
    }
    const [tl, xl] = pts[pts.length - 1];
    return xl + (t - tl) / p;
  }
  function time(t) {
    if (t === null || t === undefined) return "\u2013";
    const ms = (t * 1000).toFixed(3) + " ms";
    return run.period_s ? periods(t).toFixed(2) + " T (" + ms + ")" : ms;
  }
  function other(side) { return side === "client" ? "server" : "client"; }
  function fateClass(fate) {
    if (fate === "dropped" || fate === "lost on the wire") return "dropped";
    if (fate === "received") return "received";
    return "never";
  }

  // The diagram ---------------------------------------------------------------
  const svg = document.querySelector("#diagram svg");
  const groups = new Map();
  if (svg) {
    // "dgram-c12" is the arrow of datagram c12; "dgram-c12-cross",
    // "dgram-c12-label" and the like are its other parts.
    for (const g of svg.querySelectorAll('[id^="dgram-"]')) {
      const m = /^dgram-([^-]+)/.exec(g.id);
      if (!m || !index.has(m[1])) continue;
      if (!groups.has(m[1])) groups.set(m[1], []);
      groups.get(m[1]).push(g);
    }
  }
  let mark = null;
  let marked = [];
  function svgRect(elements) {
    // The union of the elements' boxes in the root SVG's own coordinates.
    const m = svg.getScreenCTM();
    if (!m) return null;
    const inv = m.inverse();
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const e of elements) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      for (const [x, y] of [[r.left, r.top], [r.right, r.bottom]]) {
        const p = new DOMPoint(x, y).matrixTransform(inv);
        x0 = Math.min(x0, p.x); y0 = Math.min(y0, p.y);
        x1 = Math.max(x1, p.x); y1 = Math.max(y1, p.y);
      }
    }
    return x0 === Infinity ? null : { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }
  function markDiagram(d) {
    if (!svg) return;
    for (const g of marked) g.classList.remove("kiv-selected");
    const list = groups.get(d.id) || [];
    for (const g of list) g.classList.add("kiv-selected");
    marked = list;
    const r = svgRect(list);
    if (mark) mark.remove();
    mark = null;
    if (!r) return;
    const pad = 4;
    mark = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    mark.setAttribute("class", "kiv-mark");
    mark.setAttribute("x", r.x - pad);
    mark.setAttribute("y", r.y - pad);
    mark.setAttribute("width", r.w + 2 * pad);
    mark.setAttribute("height", r.h + 2 * pad);
    svg.append(mark);
    mark.scrollIntoView({ block: "nearest", inline: "nearest" });
  }
  function datagramOf(e) {
    for (; e && e !== svg; e = e.parentNode) {
      const m = e.id ? /^dgram-([^-]+)/.exec(e.id) : null;
      if (m && index.has(m[1])) return m[1];
    }
    return null;
  }
  function datagramAt(x, y) {
    // What is drawn under the pointer; else what is drawn a few pixels
    // around it (a thin arrow is hard to hit); else the smallest drawing
    // whose box holds the point.
    for (const radius of [0, 3, 6, 10]) {
      const steps = radius ? 12 : 1;
      for (let k = 0; k < steps; k++) {
        const a = (2 * Math.PI * k) / steps;
        for (const e of document.elementsFromPoint(x + radius * Math.cos(a), y + radius * Math.sin(a))) {
          const id = datagramOf(e);
          if (id !== null) return id;
        }
      }
    }
    let best = null, bestArea = Infinity;
    for (const [id, list] of groups) {
      for (const g of list) {
        const r = g.getBoundingClientRect();
        const area = r.width * r.height;
        if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom && area < bestArea) { best = id; bestArea = area; }
      }
    }
    return best;
  }

  // The trace lines around a datagram ---------------------------------------
  function traceBlock(side, span) {
    const lines = traces[side];
    const box = el("div", { class: "trace " + side, "data-side": side });
    if (!span || !lines.length) {
      box.append(el("span", { class: "line muted" }, "(no lines)"));
      return box;
    }
    const [a, b] = span;
    const folds = run.folds[side];
    let f = 0;
    while (f < folds.length && folds[f][1] < a) f++;
    let i = a;
    while (i <= b && i < lines.length) {
      if (f < folds.length && folds[f][0] <= i && folds[f][0] >= a && folds[f][1] <= b) {
        const [s, e, title] = folds[f];
        const det = el("details", { "data-first": s, "data-last": e });
        det.append(el("summary", {}, "dump: " + (title || "(no prefix)") + " \u2014 " + (e - s + 1) + " lines"));
        for (let k = s; k <= e; k++) det.append(el("span", { class: "line", "data-line": k }, lines[k]));
        box.append(det);
        i = e + 1;
        f++;
        continue;
      }
      if (f < folds.length && folds[f][1] < i) { f++; continue; }
      box.append(el("span", { class: "line", "data-line": i }, lines[i]));
      i++;
    }
    return box;
  }

  // The details of a datagram ------------------------------------------------
  function fateWords(d) {
    const out = [];
    const to = other(d.sender);
    out.push(["sent", "handed over by the " + d.sender + " at " + time(d.sent_at)]);
    if (d.delayed_s !== null && d.delayed_s !== undefined) out.push(["delayed", "delayed " + (d.delayed_s * 1000).toFixed(3) + " ms, left at " + time(d.left_at)]);
    if (d.fate === "dropped") out.push(["dropped", "dropped by the " + d.sender + "'s simulated loss"]);
    else if (d.fate === "lost on the wire") out.push(["dropped", "lost on the wire: left, never received"]);
    else if (d.fate === "received") out.push(["received", "received by the " + to + " at " + time(d.arrived_at)]);
    else if (d.fate === "never taken") out.push(["never", "reached the " + to + "'s socket, never taken"]);
    else if (d.fate === "never left") out.push(["never", "held back, never left: the " + d.sender + " ended first"]);
    else if (d.fate === "on the wire") out.push(["never", "seen on the wire; nothing tells whether the " + to + " took it"]);
    else out.push(["never", d.fate]);
    if (d.taken_in_round !== null && d.taken_in_round !== undefined) out.push(["received", "taken in round " + d.taken_in_round]);
    else if (d.sender === "server" && d.fate === "received") out.push(["never", "never taken by a round's waiter"]);
    if (d.late) out.push(["never", "late: after the end of the round of the PDU it answers"]);
    for (const n of d.notes || []) out.push(["never", n]);
    return out;
  }
  function details(d) {
    const b = bytesOf(d);
    const box = $("details");
    box.replaceChildren();
    box.append(el("h2", { id: "sel-title" }, d.id + ": " + d.info));
    const fates = el("ul", { class: "fates", id: "sel-fate" });
    for (const [kind, words] of fateWords(d)) {
      fates.append(el("li", { class: "f-" + kind }, el("span", { class: "sign", "aria-hidden": "true" }, SIGNS[kind]), " ", words));
    }
    box.append(fates);
    if (svg && !groups.has(d.id)) box.append(el("p", { class: "muted" }, "Not in the drawn part of the run."));
    const r = d.round !== null && d.round !== undefined ? rounds.get(d.round) : null;
    if (r) box.append(el("p", {}, "Round " + r.index + " (" + r.phase + ", " + time(r.start) + " to " + time(r.end) + "): " + r.outcome + (r.taken ? ", its waiter took " + r.taken : "")));

    const fields = el("table", { class: "fields", id: "sel-fields" });
    fields.append(el("caption", {}, "Header (" + HEADER_SIZE + " bytes) and payload"));
    for (const [name, filter, off, width] of FIELDS) {
      const v = le(b, off, width);
      const shown = width === 4 && v === NONE ? "none (0xffffffff)" : String(v);
      fields.append(el("tr", { "data-field": filter }, el("th", { scope: "row" }, name), el("td", { class: "value" }, shown), el("td", { class: "filter" }, filter)));
    }
    const plen = b.length - HEADER_SIZE;
    fields.append(el("tr", { "data-field": "kivtcp.len" }, el("th", { scope: "row" }, "Payload length"), el("td", { class: "value" }, String(plen)), el("td", { class: "filter" }, "kivtcp.len")));
    if (plen > 0) {
      const payload = b.subarray(HEADER_SIZE);
      const text = textUpToZero(payload);
      let shown = '"' + printable(text) + '"';
      if (text.length < plen) shown += " then a zero byte" + (text.length + 1 < plen ? " and more" : "");
      fields.append(el("tr", { "data-field": "kivtcp.payload" }, el("th", { scope: "row" }, "Payload"), el("td", { class: "value" }, shown), el("td", { class: "filter" }, "kivtcp.payload")));
    }
    box.append(fields);

    box.append(el("h3", {}, "Bytes (" + b.length + ", the header underlined)"));
    const hex = el("pre", { class: "hex", id: "sel-hex", "data-hex": run.raws[d.raw] });
    for (let off = 0; off < b.length; off += 16) {
      hex.append(off.toString(16).padStart(4, "0") + "  ");
      const row = b.subarray(off, Math.min(off + 16, b.length));
      row.forEach((x, k) => {
        const s = x.toString(16).padStart(2, "0");
        hex.append(off + k < HEADER_SIZE ? el("span", { class: "h" }, s) : s);
        if (k < row.length - 1) hex.append(" ");
      });
      hex.append("\n");
    }
    box.append(hex);

    if (d.message !== null && d.message !== undefined && messages.has(d.message)) {
      const m = messages.get(d.message);
      box.append(el("h3", {}, "Message " + m.index));
      const bytes = m.payload_of !== undefined ? bytesOf(dgs[index.get(m.payload_of)]).subarray(HEADER_SIZE) : hexBytes(m.text);
      const text = printable(textUpToZero(bytes));
      const p = el("p", { id: "sel-message" }, '"' + text + '": ', el("span", { class: "fate" }, m.fate), ", " + m.rounds + " round" + (m.rounds === 1 ? "" : "s") + ", " + m.resends + " resend" + (m.resends === 1 ? "" : "s") + ".");
      box.append(p);
      if (m.cause) box.append(el("p", {}, m.cause));
    }
    for (const side of [d.sender, other(d.sender)]) {
      const span = d.span[side];
      const range = span ? " (lines " + (span[0] + 1) + " to " + (span[1] + 1) + ")" : "";
      box.append(el("h3", {}, "The " + side + "'s trace" + range));
      box.append(traceBlock(side, span));
    }
  }

  // Counters at a moment -------------------------------------------------------
  function countersAt(t) {
    const c = {};
    for (const side of SIDES) c[side] = { handed: 0, sent: 0, dropped: 0, delayed: 0, received: 0, rounds: 0, delivered: 0 };
    for (const d of dgs) {
      const s = c[d.sender], o = c[other(d.sender)];
      if (d.sent_at <= t) {
        s.handed++;
        if (d.fate === "dropped") s.dropped++;
        if (d.delayed_s !== null && d.delayed_s !== undefined) s.delayed++;
      }
      if (d.left_at !== null && d.left_at !== undefined && d.left_at <= t) s.sent++;
      if (d.arrived_at !== null && d.arrived_at !== undefined && d.arrived_at <= t) o.received++;
    }
    for (const r of run.rounds) if (r.start <= t) c.client.rounds++;
    for (const m of run.messages) {
      for (const id of m.deliveries) {
        const d = dgs[index.get(id)];
        if (d && d.arrived_at !== null && d.arrived_at <= t) c.server.delivered++;
      }
    }
    return c;
  }
  const TOTAL = countersAt(Infinity);
  function showCounters(t) {
    const c = countersAt(t);
    const body = document.querySelector("#counters tbody");
    body.replaceChildren();
    for (const side of SIDES) {
      const tr = el("tr", { "data-side": side }, el("th", { scope: "row" }, side));
      for (const k of ["handed", "sent", "dropped", "delayed", "received", "rounds", "delivered"]) {
        const na = (side === "server" && k === "rounds") || (side === "client" && k === "delivered");
        tr.append(el("td", { "data-counter": k }, na ? "\u2013" : String(c[side][k]), na ? null : el("span", { class: "total" }, " (" + TOTAL[side][k] + ")")));
      }
      body.append(tr);
    }
  }
  function engineCounters() {
    const names = new Set();
    for (const side of SIDES) for (const k of Object.keys(run.counters[side] || {})) names.add(k);
    if (!names.size) { $("engine").hidden = true; return; }
    const t = el("table", {}, el("tr", {}, el("th", { scope: "col" }, "counter"), ...SIDES.map((s) => el("th", { scope: "col" }, s))));
    for (const n of Array.from(names).sort()) {
      const tr = el("tr", {}, el("th", { scope: "row" }, n.replace(/_/g, " ")));
      for (const side of SIDES) tr.append(el("td", {}, String((run.counters[side] || {})[n] ?? "\u2013")));
      t.append(tr);
    }
    $("engine").append(t);
  }

  // The timeline ---------------------------------------------------------------
  const ticks = $("ticks");
  const tEnd = dgs.length ? Math.max(...dgs.map((d) => Math.max(d.sent_at, d.arrived_at || 0))) || 1 : 1;
  function drawTicks(sel) {
    const w = ticks.clientWidth || 1000;
    ticks.width = w;
    const g = ticks.getContext("2d");
    if (!g) return;
    g.clearRect(0, 0, w, ticks.height);
    g.fillStyle = "#ddeeff";
    for (const r of run.rounds) g.fillRect((r.start / tEnd) * w, 0, Math.max(1, ((r.end - r.start) / tEnd) * w), ticks.height);
    const colour = { dropped: "#d55e00", received: "#009e73", never: "#cc79a7" };
    dgs.forEach((d) => {
      const x = Math.round((d.sent_at / tEnd) * (w - 2)) + 1;
      const kind = fateClass(d.fate);
      g.fillStyle = colour[kind];
      // Lost ones hang down, the others stand up: the shape says it too.
      if (kind === "dropped") g.fillRect(x, 14, 1, 12);
      else g.fillRect(x, 2, 1, 12);
    });
    if (sel >= 0) {
      const x = Math.round((dgs[sel].sent_at / tEnd) * (w - 2)) + 1;
      g.fillStyle = "#0072b2";
      g.fillRect(x - 1, 0, 3, ticks.height);
    }
  }
  function nearestByTime(t) {
    let best = 0, bd = Infinity;
    dgs.forEach((d, i) => { const x = Math.abs(d.sent_at - t); if (x < bd) { bd = x; best = i; } });
    return best;
  }

  // Selection ------------------------------------------------------------------
  let current = -1;
  function select(i) {
    if (!dgs.length) return;
    i = Math.max(0, Math.min(dgs.length - 1, i));
    current = i;
    const d = dgs[i];
    details(d);
    markDiagram(d);
    $("time").value = String(i);
    $("pick").value = d.id;
    $("time-label").textContent = "PDU " + (i + 1) + " of " + dgs.length + " \u00b7 " + time(d.sent_at);
    drawTicks(i);
    showCounters(d.sent_at);
    document.body.dataset.selected = d.id;
    // What a screen reader says on each step: the PDU and its fate, not the whole panel.
    $("status").textContent = d.id + ", " + d.info + ": " + fateWords(d).map((f) => f[1]).join("; ");
    if (location.protocol !== "about:" && history.replaceState) {
      try { history.replaceState(null, "", "#" + d.id); } catch (e) { /* file:// may refuse */ }
    }
  }
  function step(delta) { select(current < 0 ? (delta > 0 ? 0 : dgs.length - 1) : current + delta); }

  function projector(on) {
    document.body.classList.toggle("projector", on);
    $("projector").setAttribute("aria-pressed", on ? "true" : "false");
    drawTicks(current);
  }

  // Wiring ---------------------------------------------------------------------
  const pick = $("pick");
  for (const d of dgs) pick.append(el("option", { value: d.id }, d.id + " " + d.info));
  pick.addEventListener("change", () => select(index.get(pick.value)));
  $("time").max = String(Math.max(0, dgs.length - 1));
  $("time").addEventListener("input", (e) => select(Number(e.target.value)));
  $("prev").addEventListener("click", () => step(-1));
  $("next").addEventListener("click", () => step(1));
  $("projector").addEventListener("click", () => projector(!document.body.classList.contains("projector")));
  $("print").addEventListener("click", () => window.print());
  ticks.addEventListener("click", (e) => {
    const r = ticks.getBoundingClientRect();
    select(nearestByTime(((e.clientX - r.left) / r.width) * tEnd));
  });
  if (svg) {
    svg.addEventListener("click", (e) => {
      const id = datagramAt(e.clientX, e.clientY);
      if (id !== null) select(index.get(id));
    });
  }
  document.addEventListener("keydown", (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const t = e.target;
    // The list and the slider keep their own keys.
    if (t && (t.tagName === "SELECT" || t.tagName === "INPUT" || t.tagName === "TEXTAREA")) return;
    const keys = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
    if (e.key in keys) { step(keys[e.key]); e.preventDefault(); }
    else if (e.key === "Home") { select(0); e.preventDefault(); }
    else if (e.key === "End") { select(dgs.length - 1); e.preventDefault(); }
    else if (e.key === "p" || e.key === "P") projector(!document.body.classList.contains("projector"));
  });
  window.addEventListener("resize", () => drawTicks(current));

  const lvl = run.level ? "level " + run.level : "level unknown";
  const period = !run.period_s ? "" : ", period " + (run.period_s >= 1 ? +run.period_s.toPrecision(6) + " s" : +(run.period_s * 1000).toPrecision(6) + " ms");
  const dropped = dgs.filter((d) => d.fate === "dropped").length;
  const count = (n, one, many) => n + " " + (n === 1 ? one : many);
  $("summary").textContent = lvl + period + " \u00b7 " + count(dgs.length, "PDU", "PDUs") + " (" + dropped + " dropped) \u00b7 " + count(run.messages.length, "message", "messages") + " \u00b7 " + groups.size + " drawn";
  const notes = [].concat(run.warnings || [], (run.not_fired || []).map((n) => "scripted, never fired: " + n));
  if (notes.length) $("summary").append(el("br"), "Note: " + notes.join("; "));
  engineCounters();
  showCounters(-Infinity);
  drawTicks(-1);
  if (location.hash === "#projector") projector(true);
  else if (location.hash.length > 1 && index.has(location.hash.slice(1))) select(index.get(location.hash.slice(1)));
})();
