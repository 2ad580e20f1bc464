// The sandbox page. Everything shown comes from /api/state and is put into the page as text or
// through DOM calls, never as markup: what people and the bot write is data here.
"use strict";

const ui = {
  user: localStorage.getItem("sandbox.user") || "admin",
  channel: "",
  tgChat: "private",
  state: null,
  lastJSON: "",
  commandsKey: "",
  // What was last sent, for the Up key.
  lastCommand: null,
  lastSay: "",
  lastTelegram: "",
  // The operator pane: log lines seen so far (by sequence number) and the switches' key.
  logSeq: 0,
  faultsKey: "",
};

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v === true) e.setAttribute(k, "");
    else if (v !== false && v !== null && v !== undefined) e.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return e;
}

function me() {
  return (ui.state && ui.state.people.find((p) => p.key === ui.user)) || null;
}

function say(text) { $("status").textContent = text || ""; }

async function api(path, body) {
  const res = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  let out = {};
  try { out = await res.json(); } catch (e) { out = { error: "unreadable answer" }; }
  if (!res.ok) { say(out.error || ("failed: " + res.status)); return null; }
  say("");
  setTimeout(poll, 150);
  return out;
}

// Discord's mention markup shown as a name, as the client does.
function mentionText(text) {
  const people = (ui.state && ui.state.people) || [];
  return String(text).replace(/<@!?(\d+)>/g, (m, id) => {
    const p = people.find((x) => x.discord_id === id);
    if (p) return "@" + p.name;
    if (ui.state && ui.state.bot.id === id) return "@" + ui.state.bot.name;
    return m;
  });
}

// ---- Discord ------------------------------------------------------------------------------

// Names for the mentions in a message, and whom it notifies (the stand-in works that out from the
// message's allowed_mentions, as Discord does).
function markdownContext(m) {
  const st = ui.state || { people: [], channels: [], bot: {} };
  return {
    user: (id) => {
      const p = st.people.find((x) => x.discord_id === id);
      if (p) return p.name;
      return st.bot && st.bot.id === id ? st.bot.name : null;
    },
    role: () => null,
    channel: (id) => {
      const c = st.channels.find((x) => x.id === id);
      return c ? c.name : null;
    },
    pings: (m && m.pings) || null,
  };
}

function channelName(c) {
  const name = mentionText(c.name);
  return c.type === 15 ? "💬 " + name : c.type === 11 ? name : "# " + name;
}

function tagChips(c) {
  return (c.applied_tags || []).map((t) =>
    el("span", { class: "tag", dataset: { tag: t.name } }, (t.emoji ? t.emoji + " " : "") + t.name));
}

function channelItem(c, extra) {
  return el("div", {
    class: "ch" + (extra || "") + (c.id === ui.channel ? " open" : ""),
    dataset: { channelId: c.id, name: c.name, type: String(c.type) },
    onclick: () => openChannel(c.id),
  }, channelName(c), ...tagChips(c));
}

function renderChannels(st) {
  const nav = $("channels");
  const chans = [...st.channels].sort((a, b) => (a.position - b.position) || (a.id < b.id ? -1 : 1));
  const kids = (parent, types) => chans.filter((c) => c.parent === parent && types.includes(c.type));
  const out = [];
  for (const c of kids("", [0, 5, 15])) {
    out.push(channelItem(c));
    if (c.type === 15) for (const t of kids(c.id, [11, 12])) out.push(channelItem(t, " thread"));
  }
  for (const cat of kids("", [4])) {
    out.push(el("div", { class: "cat", dataset: { categoryId: cat.id } }, cat.name));
    for (const c of kids(cat.id, [0, 5, 15])) {
      out.push(channelItem(c));
      for (const t of kids(c.id, [11, 12])) out.push(channelItem(t, " thread"));
    }
  }
  nav.replaceChildren(...out);
}

function button(b, msg) {
  const label = (b.emoji && b.emoji.name ? b.emoji.name + " " : "") + (b.label || "");
  const style = [1, 2, 3, 4].includes(b.style) ? b.style : 2;
  return el("button", {
    class: "dc-btn s" + style,
    type: "button",
    disabled: !!b.disabled,
    dataset: { customId: b.custom_id || "" },
    onclick: () => api("/api/discord/button",
      { channel: ui.channel, message: msg.id, user: ui.user, custom_id: b.custom_id || "" }),
  }, label);
}

function renderMessage(m) {
  const mine = me();
  if (m.ephemeral && m.for_user && mine && m.for_user !== mine.discord_id) return null;
  const rows = (m.components || []).filter((r) => r && r.type === 1).map((r) =>
    el("div", { class: "row" },
      ...(r.components || []).filter((b) => b && b.type === 2).map((b) => button(b, m))));
  return el("div", { class: "msg" + (m.ephemeral ? " ephemeral" : ""), dataset: { messageId: m.id } },
    el("div", {}, el("span", { class: "who" }, m.author.name),
      m.author.bot ? el("span", { class: "bot" }, "BOT") : null,
      m.edited ? el("span", { class: "edited" }, "(edited)") : null),
    el("div", { class: "body" }, discordMarkdown(m.content, markdownContext(m))),
    ...rows,
    m.ephemeral ? el("div", { class: "only" }, "Only you can see this") : null);
}

function renderMain(st) {
  const c = st.channels.find((x) => x.id === ui.channel);
  $("channel-title").textContent = c ? channelName(c) : "Pick a channel";
  const isForum = c && c.type === 15;
  $("post-form").hidden = !isForum;
  $("cmd-form").hidden = !c || isForum || c.type === 4;
  $("say-form").hidden = !c || isForum || c.type === 4;
  const box = $("messages");
  if (isForum) {
    const threads = st.channels.filter((t) => t.parent === c.id);
    box.replaceChildren(...(threads.length ? threads.map((t) => channelItem(t, " thread"))
      : [el("div", { class: "hint" }, "No posts yet. Write the first one below.")]));
    return;
  }
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 30;
  box.replaceChildren(...(st.messages || []).map(renderMessage).filter(Boolean));
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function renderCommands(st) {
  const key = JSON.stringify(st.commands);
  if (key === ui.commandsKey) return;
  ui.commandsKey = key;
  const sel = $("cmd-name");
  const was = sel.value;
  sel.replaceChildren(...st.commands.map((c) => el("option", { value: c.name }, c.name)));
  if (!st.commands.length) sel.append(el("option", { value: "" }, "(the bot has registered no commands yet)"));
  if (st.commands.some((c) => c.name === was)) sel.value = was;
  renderOptions();
}

function renderOptions() {
  const cmd = ui.state && ui.state.commands.find((c) => c.name === $("cmd-name").value);
  $("cmd-desc").textContent = cmd ? cmd.description : "";
  const opts = cmd ? cmd.options : [];
  $("cmd-options").replaceChildren(...opts.map((o) => {
    let input;
    if (o.choices && o.choices.length) {
      input = el("select", { dataset: { option: o.name } },
        o.required ? null : el("option", { value: "" }, "(none)"),
        ...o.choices.map((ch) => el("option", { value: ch.value }, ch.name)));
    } else {
      input = el("input", { dataset: { option: o.name }, placeholder: o.description,
        minlength: o.min_length, required: o.required });
    }
    return el("div", { class: "opt" },
      el("label", {}, o.name + (o.required ? "*" : "")), input);
  }));
}

function openChannel(id) {
  ui.channel = id;
  history.replaceState(null, "", "/channels/" + (ui.state ? ui.state.guild : "0") + "/" + id);
  poll();
}

// ---- Telegram -----------------------------------------------------------------------------

const TG_TAGS = { b: "b", strong: "b", i: "i", em: "i", u: "u", ins: "u", s: "s", strike: "s",
  del: "s", code: "code", pre: "pre", a: "a" };

function decodeEntities(s) {
  return s.replace(/&(lt|gt|amp|quot|#\d+|#x[0-9a-fA-F]+);/g, (m, e) => {
    if (e === "lt") return "<";
    if (e === "gt") return ">";
    if (e === "amp") return "&";
    if (e === "quot") return "\"";
    const n = e[1] === "x" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return n > 0 && n < 0x110000 ? String.fromCodePoint(n) : m;
  });
}

// Telegram's HTML subset into DOM nodes; any other tag, or one that does not close right, is
// shown as the text it is.
function telegramHTML(text) {
  const root = document.createDocumentFragment();
  const stack = [{ node: root, tag: "" }];
  const top = () => stack[stack.length - 1].node;
  const re = /<(\/?)([a-zA-Z-]+)((?:\s+[a-zA-Z-]+\s*=\s*"[^"]*")*)\s*>/g;
  let last = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m.index > last) top().append(decodeEntities(text.slice(last, m.index)));
    last = re.lastIndex;
    const closing = m[1] === "/";
    const tag = TG_TAGS[m[2].toLowerCase()];
    if (!tag) { top().append(m[0]); continue; }
    if (closing) {
      if (stack.length > 1 && stack[stack.length - 1].tag === tag) stack.pop();
      else top().append(m[0]);
      continue;
    }
    let node;
    if (tag === "a") {
      const href = /href\s*=\s*"([^"]*)"/.exec(m[3] || "");
      const url = href ? decodeEntities(href[1]) : "";
      node = /^(https?:|tg:)/i.test(url)
        ? el("a", { href: url, target: "_blank", rel: "noopener noreferrer" }) : el("span");
    } else {
      node = el(tag);
    }
    top().append(node);
    stack.push({ node, tag });
  }
  if (last < text.length) top().append(decodeEntities(text.slice(last)));
  return root;
}

function tgChatID(st) {
  const mine = me();
  if (ui.tgChat === "group") return st.telegram.group;
  if (ui.tgChat === "log") return st.telegram.log;
  return mine ? String(mine.telegram_id) : "";
}

function renderTelegram(st) {
  const sel = $("tg-chat");
  const mine = me();
  const want = [["private", "Private chat with @TeamBridgeBot" + (mine ? " (" + mine.name + ")" : "")],
    ["group", "Team group"], ["log", "Log chat (bot's copies)"]];
  if (sel.options.length !== want.length || sel.options[0].text !== want[0][1]) {
    sel.replaceChildren(...want.map(([v, t]) => el("option", { value: v }, t)));
    sel.value = ui.tgChat;
  }
  const chat = tgChatID(st);
  const box = $("tg-messages");
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 30;
  box.replaceChildren(...st.telegram.messages.filter((m) => m.chat === chat).map((m) =>
    el("div", { class: "tg-msg" + (m.bot ? " bot" : " mine") },
      el("div", { class: "who" }, m.from),
      el("div", { class: "text" }, m.html ? telegramHTML(m.text) : m.text))));
  if (atBottom) box.scrollTop = box.scrollHeight;
  $("tg-send").disabled = ui.tgChat === "log";
}

// ---- Other services -----------------------------------------------------------------------

function renderServices(st) {
  const s = st.services;
  const none = (t) => [el("li", { class: "hint" }, t)];
  $("repos").replaceChildren(...(s.repos.length ? s.repos.map((r) =>
    el("li", {}, r.name + (r.private ? " (private)" : ""))) : none("none yet")));
  $("folders").replaceChildren(...(s.folders.length ? s.folders.map((f) =>
    el("li", {}, f.path)) : none("none yet")));
  const row = (r) => (r && typeof r === "object" ? Object.entries(r) : [["", r]])
    .map(([k, v]) => (k ? k + ": " : "") + (typeof v === "string" ? v : JSON.stringify(v))).join("\n");
  $("coda").replaceChildren(...(s.coda.length ? s.coda.map((r) =>
    el("li", { class: "row-text" }, row(r))) : none("none yet")));
}

function recallCommand() {
  const c = ui.lastCommand;
  if (!ui.state.commands.some((x) => x.name === c.name)) return;
  $("cmd-name").value = c.name;
  renderOptions();
  for (const [k, v] of Object.entries(c.options)) {
    const i = $("cmd-options").querySelector(`[data-option="${CSS.escape(k)}"]`);
    if (i) i.value = v;
  }
}

// ---- The operator's side ------------------------------------------------------------------

function renderHealth(ops) {
  const h = ops.health || {};
  const state = h.status === 200 ? "ok" : h.status === 0 ? "down" : "unhealthy";
  const text = h.status === 0 ? "the bot's metrics port does not answer" :
    h.status + " " + (h.text || "");
  $("health").replaceChildren(el("span", { class: "health " + state, dataset: { state } },
    state === "ok" ? "healthy" : state), " ", el("span", { class: "hint" }, "/healthz: " + text));
  const m = ops.metrics;
  const fig = (label, value, key) => el("div", { class: "fig", dataset: { figure: key } },
    el("span", { class: "hint" }, label), el("b", {}, String(value)));
  $("metrics").replaceChildren(...(m ? [
    fig("gateway", m.ready ? "ready" : "not ready", "ready"),
    fig("events", m.events, "events"),
    fig("first answer p99", m.first_answer_p99 === null ? "–" :
      (m.first_answer_p99 === "+Inf" ? "> 3 s" : "≤ " + Math.round(m.first_answer_p99 * 10000) / 10 + " ms"), "p99"),
    fig("REST requests", m.rest_requests, "rest"),
    fig("429s", m.rest_429, "429"),
  ] : [el("div", { class: "hint" }, "no metrics yet")]));
}

function renderFaults(ops) {
  const key = JSON.stringify(ops.faults);
  if (key === ui.faultsKey) return;
  ui.faultsKey = key;
  $("faults").replaceChildren(...ops.faults.map((f) => el("label", {
    class: "fault" + (f.on ? " on" : "") + (f.available ? "" : " off"),
    dataset: { fault: f.name },
  }, el("input", {
    type: "checkbox", checked: f.on, disabled: !f.available,
    onchange: (e) => api("/api/fault", { name: f.name, on: e.target.checked }).then(() => pollOps()),
  }), el("b", {}, f.label), el("span", { class: "hint" }, f.what))));
}

function clock(ms) {
  return new Date(ms).toLocaleTimeString(undefined, { hour12: false });
}

function renderLog(ops) {
  const box = $("log");
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 30;
  for (const l of ops.log) {
    if (l.seq <= ui.logSeq) continue;
    ui.logSeq = l.seq;
    box.append(el("div", { class: "line " + l.level + " " + l.source, dataset: { level: l.level, source: l.source } },
      l.source === "sandbox" ? el("span", { class: "src" }, "sandbox") : null, l.text));
  }
  while (box.childElementCount > 500) box.firstElementChild.remove();
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function renderCalls(ops) {
  const now = Date.now();
  $("calls").replaceChildren(...(ops.calls.length ? ops.calls.map((c) => {
    const waiting = c.status === 0;
    const status = waiting ? "…" : c.status < 0 ? "dropped" : String(c.status);
    const took = waiting ? "waiting " + Math.round((now - c.at) / 1000) + " s" : c.ms + " ms";
    const cls = waiting ? "wait" : c.status >= 500 || c.status < 0 ? "bad" : c.status >= 400 ? "warn" : "";
    return el("tr", { class: cls, dataset: { service: c.service, status: String(c.status) } },
      el("td", {}, clock(c.at)), el("td", {}, c.service), el("td", {}, c.method),
      el("td", { class: "path" }, c.path), el("td", {}, status), el("td", { class: "took" }, took));
  }) : [el("tr", {}, el("td", { class: "hint", colspan: "6" }, "none yet"))]));
}

let opsPolling = false;
async function pollOps() {
  if (opsPolling) return;
  opsPolling = true;
  try {
    const res = await fetch("/api/ops?since=" + ui.logSeq);
    if (res.ok) {
      const ops = await res.json();
      renderHealth(ops);
      renderFaults(ops);
      renderLog(ops);
      renderCalls(ops);
      document.body.dataset.ops = "1";
    }
  } catch (e) {
    say("the sandbox does not answer");
  } finally {
    opsPolling = false;
  }
}

// ---- The loop -----------------------------------------------------------------------------

function renderWho(st) {
  const sel = $("who");
  if (sel.options.length !== st.people.length) {
    sel.replaceChildren(...st.people.map((p) =>
      el("option", { value: p.key }, p.name + (p.admin ? " (admin)" : ""))));
  }
  sel.value = ui.user;
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const res = await fetch("/api/state?channel=" + encodeURIComponent(ui.channel));
    const text = await res.text();
    if (res.ok && text !== ui.lastJSON) {
      ui.lastJSON = text;
      const st = JSON.parse(text);
      ui.state = st;
      if (!ui.channel) {
        const general = st.channels.find((c) => c.name === "general");
        if (general) { ui.channel = general.id; polling = false; return poll(); }
      }
      renderWho(st);
      renderChannels(st);
      renderCommands(st);
      renderMain(st);
      renderTelegram(st);
      renderServices(st);
      document.body.dataset.ready = "1";
    }
  } catch (e) {
    say("the sandbox does not answer");
  } finally {
    polling = false;
  }
}

function start() {
  const path = /^\/channels\/\d+\/(\d+)$/.exec(location.pathname);
  if (path) ui.channel = path[1];
  $("who").addEventListener("change", (e) => {
    ui.user = e.target.value;
    localStorage.setItem("sandbox.user", ui.user);
    ui.lastJSON = "";
    poll();
  });
  $("cmd-name").addEventListener("change", renderOptions);
  $("cmd-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const options = {};
    for (const i of $("cmd-options").querySelectorAll("[data-option]")) {
      if (i.value !== "") options[i.dataset.option] = i.value;
    }
    const name = $("cmd-name").value;
    api("/api/discord/command", { channel: ui.channel, user: ui.user, name, options })
      .then((ok) => {
        if (!ok) return;
        ui.lastCommand = { name, options };
        for (const i of $("cmd-options").querySelectorAll("input")) i.value = "";
      });
  });
  // Up in an empty field brings the last command back, as a terminal does.
  $("cmd-form").addEventListener("keydown", (e) => {
    if (e.key !== "ArrowUp" || !ui.lastCommand || e.target.tagName !== "INPUT" || e.target.value !== "") return;
    e.preventDefault();
    recallCommand();
  });
  $("say-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const content = $("say-text").value;
    api("/api/discord/message", { channel: ui.channel, user: ui.user, content })
      .then((ok) => { if (ok) { ui.lastSay = content; $("say-text").value = ""; } });
  });
  $("say-text").addEventListener("keydown", (e) => {
    if (e.key === "ArrowUp" && e.target.value === "" && ui.lastSay) { e.preventDefault(); e.target.value = ui.lastSay; }
  });
  $("post-form").addEventListener("submit", (e) => {
    e.preventDefault();
    api("/api/discord/post", { forum: ui.channel, user: ui.user,
      title: $("post-title").value, content: $("post-content").value })
      .then((ok) => { if (ok) { $("post-title").value = ""; $("post-content").value = ""; } });
  });
  $("tg-chat").addEventListener("change", (e) => { ui.tgChat = e.target.value; ui.lastJSON = ""; poll(); });
  $("tg-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const text = $("tg-text").value;
    api("/api/telegram/send", { chat: ui.tgChat, user: ui.user, text })
      .then((ok) => { if (ok) { ui.lastTelegram = text; $("tg-text").value = ""; } });
  });
  // Enter sends, Shift+Enter is a new line, Up in the empty box brings the last message back.
  $("tg-text").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); $("tg-form").requestSubmit(); }
    if (e.key === "ArrowUp" && e.target.value === "" && ui.lastTelegram) { e.preventDefault(); e.target.value = ui.lastTelegram; }
  });
  $("post-content").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); $("post-form").requestSubmit(); }
  });
  poll();
  pollOps();
  setInterval(poll, 700);
  setInterval(pollOps, 1000);
}

start();
