// Discord's message markup as its clients show it, built with DOM calls only: every piece of the
// text ends up in a text node, so nothing a person or the bot wrote can become markup of the page.
//
// discordMarkdown(text, ctx) -> DocumentFragment. ctx: {
//   user(id) -> name or null, role(id) -> name or null, channel(id) -> name or null,
//   pings: {everyone, users: [id], roles: [id]} (who the message notifies; null: nobody) }
"use strict";

const MD = (() => {
  function node(tag, attrs, children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    for (const c of children || []) e.append(c);
    return e;
  }

  const safeURL = (u) => /^https?:\/\/[^\s]+$/i.test(u);

  function link(url, children) {
    // The target shows on hover, as Discord's client shows it before it opens one.
    return node("a", { href: url, title: url, target: "_blank", rel: "noopener noreferrer" },
      children);
  }

  const STYLES = {
    t: { timeStyle: "short" },
    T: { timeStyle: "medium" },
    d: { year: "numeric", month: "2-digit", day: "2-digit" },
    D: { dateStyle: "long" },
    f: { dateStyle: "long", timeStyle: "short" },
    F: { dateStyle: "full", timeStyle: "short" },
  };

  function relative(date) {
    const secs = (date.getTime() - Date.now()) / 1000;
    const units = [["year", 31536000], ["month", 2592000], ["day", 86400], ["hour", 3600],
      ["minute", 60], ["second", 1]];
    const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
    for (const [unit, size] of units) {
      if (Math.abs(secs) >= size || unit === "second") return rtf.format(Math.round(secs / size), unit);
    }
    return "";
  }

  function timestamp(raw, secs, style) {
    const date = new Date(Number(secs) * 1000);
    if (Number.isNaN(date.getTime())) return document.createTextNode(raw);
    const text = style === "R" ? relative(date)
      : new Intl.DateTimeFormat(undefined, STYLES[style || "f"]).format(date);
    return node("time", {
      datetime: date.toISOString(),
      title: new Intl.DateTimeFormat(undefined, STYLES.F).format(date),
    }, [text]);
  }

  function mention(kind, text, pings) {
    return node("span", { class: "mention " + kind + (pings ? " ping" : "") }, [text]);
  }

  // Inline rules in Discord's order of precedence; each regex is sticky and tried at the current
  // position of the whole text, so word-boundary checks see the character before.
  const INLINE = [
    ["escape", /\\([^0-9A-Za-z\s])/y],
    ["code", /(`+)([\s\S]*?[^`])\1(?!`)/y],
    ["link", /\[((?:\[[^\]]*\]|[^\[\]])+)\]\(\s*<?(https?:\/\/[^\s>)]+)>?\s*\)/y],
    ["autolink", /<(https?:\/\/[^\s>]+)>/y],
    ["url", /https?:\/\/[^\s<]+[^<.,:;"')\]\s]/y],
    ["user", /<@!?(\d{1,20})>/y],
    ["role", /<@&(\d{1,20})>/y],
    ["channel", /<#(\d{1,20})>/y],
    ["time", /<t:(-?\d{1,13})(?::([tTdDfFR]))?>/y],
    ["emoji", /<(a?):(\w{2,32}):(\d{1,20})>/y],
    ["everyone", /@(everyone|here)/y],
    ["strong", /\*\*([\s\S]+?)\*\*(?!\*)/y],
    ["underline", /__([\s\S]+?)__(?!_)/y],
    ["em", /\*(?=\S)((?:\*\*|\\[\s\S]|\s+(?:\\[\s\S]|[^\s*\\]|\*\*)|[^\s*\\])+?)\*(?!\*)/y],
    ["em", /\b_((?:__|\\[\s\S]|[^\\_])+?)_\b/y],
    ["strike", /~~([\s\S]+?)~~/y],
    ["spoiler", /\|\|([\s\S]+?)\|\|/y],
  ];
  // Plain text up to the next character that may open a rule.
  const TEXT = /[\s\S][^\\`[<h@*_~|]*/y;

  function inline(text, ctx, inLink) {
    const out = [];
    let plain = "";
    const flush = () => { if (plain) { out.push(document.createTextNode(plain)); plain = ""; } };
    let i = 0;
    outer: while (i < text.length) {
      for (const [kind, re] of INLINE) {
        if (inLink && (kind === "link" || kind === "autolink" || kind === "url")) continue;
        re.lastIndex = i;
        const m = re.exec(text);
        if (!m) continue;
        // Read before build: the rules' regexes are shared with the nested calls it makes.
        const end = m.index + m[0].length;
        const made = build(kind, m, ctx, inLink);
        if (made === null) continue;
        i = end;
        if (typeof made === "string") { plain += made; continue outer; }
        flush();
        out.push(made);
        continue outer;
      }
      TEXT.lastIndex = i;
      const t = TEXT.exec(text);
      plain += t[0];
      i = TEXT.lastIndex;
    }
    flush();
    return out;
  }

  const pinged = (list, id) => Array.isArray(list) && list.includes(id);

  function build(kind, m, ctx, inLink) {
    const p = ctx.pings || {};
    switch (kind) {
      case "escape": return m[1];
      case "code": return node("code", {}, [m[2].replace(/^ (.*) $/s, "$1")]);
      case "link": return safeURL(m[2]) ? link(m[2], inline(m[1], ctx, true)) : null;
      case "autolink":
      case "url": return link(m[1] || m[0], [m[1] || m[0]]);
      case "user": {
        const name = ctx.user(m[1]);
        return mention("user", "@" + (name || "unknown-user"), pinged(p.users, m[1]));
      }
      case "role": {
        const name = ctx.role(m[1]);
        return mention("role", "@" + (name || "unknown-role"), pinged(p.roles, m[1]));
      }
      case "channel": return mention("channel", "#" + (ctx.channel(m[1]) || "unknown"), false);
      case "time": return timestamp(m[0], m[1], m[2]);
      case "emoji": return node("span", { class: "emoji", title: ":" + m[2] + ":" }, [":" + m[2] + ":"]);
      case "everyone": return mention("everyone", m[0], !!p.everyone);
      case "strong": return node("strong", {}, inline(m[1], ctx, inLink));
      case "underline": return node("u", {}, inline(m[1], ctx, inLink));
      case "em": return node("em", {}, inline(m[1], ctx, inLink));
      case "strike": return node("s", {}, inline(m[1], ctx, inLink));
      case "spoiler": {
        const s = node("span", { class: "spoiler" }, inline(m[1], ctx, inLink));
        s.addEventListener("click", () => s.classList.add("shown"));
        return s;
      }
    }
    return null;
  }

  // ---- lines ----------------------------------------------------------------------------

  const LIST_ITEM = /^( *)([-*]|\d{1,9}\.) +(\S.*)$/;

  // The lines of a piece without code blocks, into headings, quotes, lists and text runs.
  function blocks(lines, ctx, quoted) {
    const out = [];
    let run = [];
    const endRun = () => {
      if (!run.length) return;
      out.push(node("span", { class: "md-text" }, inline(run.join("\n"), ctx, false)));
      run = [];
    };
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      let m;
      if (!quoted && line.startsWith(">>> ")) {
        endRun();
        out.push(node("blockquote", {}, blocks([line.slice(4), ...lines.slice(i + 1)], ctx, true)));
        return out;
      }
      if (!quoted && /^> /.test(line)) {
        endRun();
        const q = [];
        while (i < lines.length && /^> /.test(lines[i])) q.push(lines[i++].slice(2));
        i--;
        out.push(node("blockquote", {}, blocks(q, ctx, true)));
        continue;
      }
      if ((m = /^(#{1,3}) +(\S.*)$/.exec(line))) {
        endRun();
        out.push(node("h" + m[1].length, {}, inline(m[2], ctx, false)));
        continue;
      }
      if ((m = /^-# +(\S.*)$/.exec(line))) {
        endRun();
        out.push(node("small", { class: "sub" }, inline(m[1], ctx, false)));
        continue;
      }
      if (LIST_ITEM.test(line) && !/^ /.test(line)) {
        endRun();
        const items = [];
        while (i < lines.length && (m = LIST_ITEM.exec(lines[i]))) {
          items.push({ depth: Math.floor(m[1].length / 2), ordered: m[2] !== "-" && m[2] !== "*",
            start: parseInt(m[2], 10), text: m[3] });
          i++;
        }
        i--;
        out.push(list(items, 0, ctx));
        continue;
      }
      run.push(line);
    }
    endRun();
    return out;
  }

  // Items of one level, with deeper items nested under the item before them.
  function list(items, depth, ctx) {
    const first = items[0];
    const l = first.ordered ? node("ol", { start: String(first.start) }) : node("ul");
    for (let i = 0; i < items.length; i++) {
      const li = node("li", {}, inline(items[i].text, ctx, false));
      let j = i + 1;
      while (j < items.length && items[j].depth > depth) j++;
      if (j > i + 1) li.append(list(items.slice(i + 1, j).map((x) => ({ ...x, depth: x.depth - 1 })), depth, ctx));
      l.append(li);
      i = j - 1;
    }
    return l;
  }

  // ---- the whole message ----------------------------------------------------------------

  const FENCE = /```(?:([a-z0-9_+\-.#]+?)\n)?\n*([^\n][\s\S]*?)\n*```/gi;

  function render(text, ctx) {
    const frag = document.createDocumentFragment();
    text = String(text);
    let last = 0;
    const piece = (s) => {
      if (!s) return;
      frag.append(...blocks(s.split("\n"), ctx, false));
    };
    for (const m of text.matchAll(FENCE)) {
      piece(text.slice(last, m.index).replace(/\n$/, ""));
      const code = node("code", m[1] ? { "data-lang": m[1] } : {}, [m[2]]);
      frag.append(node("pre", {}, [code]));
      last = m.index + m[0].length;
      if (text[last] === "\n") last++;
    }
    piece(text.slice(last));
    return frag;
  }

  return { render };
})();

function discordMarkdown(text, ctx) { return MD.render(text, ctx); }
