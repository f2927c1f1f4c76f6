// The at-sign mention picker and the context references it attaches to a
// command, one list per command box.

const MENTION_KIND_LABEL = { project: "项目", mcp: "应用", mount: "资料", memory: "记忆" };
const MAX_CONTEXT_REFS = 6;

function mentionKindLabel(ref) {
  if (ref.kindLabel) return ref.kindLabel;
  return MENTION_KIND_LABEL[ref.kind] || ref.kind || "";
}

function buildMentionCandidates(query) {
  const q = String(query == null ? "" : query)
    .trim()
    .toLowerCase();
  const all = [];
  const join = (...parts) => parts.filter((p) => p !== undefined && p !== null).join(" ");
  for (const p of list(state.projects)) {
    if (!isObject(p) || p.status === "archived") continue;
    let sub = p.slug ? "@" + p.slug + " · " : "";
    sub += num(p.openTasks) + " 未完 / " + num(p.totalTasks) + " 待办";
    if (p.sector) sub += " · " + p.sector;
    all.push({
      kind: "project",
      kindLabel: "项目",
      id: p.id,
      label: p.name,
      sub,
      search: join(p.name, p.slug, p.sector, p.goal, p.externalId),
    });
  }
  for (const a of list(state.mcpApps)) {
    if (!isObject(a) || !a.enabled) continue;
    all.push({
      kind: "mcp",
      kindLabel: "应用",
      id: a.id,
      label: a.name || a.id,
      sub: a.id + " · " + num(list(a.tools).length) + " 个工具",
      search: join(a.id, a.name, a.description),
    });
  }
  for (const m of list(state.mounts)) {
    if (!isObject(m) || !m.enabled || !m.exists) continue;
    all.push({
      kind: "mount",
      kindLabel: "资料",
      id: m.alias,
      label: m.alias,
      sub: m.description || m.path,
      search: join(m.alias, m.description, m.path),
    });
  }
  for (const m of list(state.memories).slice(0, 14)) {
    if (!isObject(m)) continue;
    const cat = MEM_CAT_LABEL[m.category] || m.category || "";
    all.push({
      kind: "memory",
      kindLabel: "记忆",
      id: String(m.id),
      label: m.title,
      sub: cat + " · " + Array.from(String(m.content || "")).slice(0, 42).join(""),
      search: join(m.title, m.content, m.category),
    });
  }
  const openTasks = list(state.tasks)
    .filter((t0) => isObject(t0) && t0.status !== "done")
    .slice(0, 20);
  for (const t0 of openTasks) {
    all.push({
      kind: "task",
      kindLabel: String(t0.quad || "").toUpperCase(),
      id: t0.id,
      label: t0.title,
      sub: (t0.sector || "") + " · " + (t0.owner || "未指派") + " · " + (t0.dueDate || t0.due || "待排期"),
      search: join(t0.title, t0.sector, t0.owner, t0.quad),
    });
  }
  return all
    .filter((it) => !q || String(it.search).toLowerCase().includes(q) || it.kindLabel.toLowerCase().includes(q))
    .slice(0, 10);
}

function handleMentionInput(source) {
  const input = commandBox(source);
  if (!input) return;
  const pos = typeof input.selectionStart === "number" ? input.selectionStart : input.value.length;
  const before = input.value.slice(0, pos);
  const m = /(^|\s)@([^\s@]*)$/.exec(before);
  if (!m || Array.from(m[2]).length > 28) {
    closeMentionPopover();
    return;
  }
  const query = m[2];
  state.mention = {
    open: true,
    source,
    startIdx: pos - query.length - 1,
    query,
    activeIdx: 0,
    items: buildMentionCandidates(query),
  };
  renderMentionPopover();
}

function renderMentionPopover() {
  const pop = byId("mention-popover");
  if (!pop) return;
  const m = state.mention;
  if (!m.open) {
    pop.classList.add("hidden");
    pop.innerHTML = "";
    return;
  }
  let html =
    '<div class="mention-head"><span>精准引用上下文（应用 / 资料 / 记忆 / 待办）</span>' +
    '<span class="mention-hint">Enter 确认</span></div>';
  if (m.items.length) {
    html += m.items
      .map(
        (it, i) =>
          '<div class="mention-item' +
          (i === m.activeIdx ? " active" : "") +
          '" role="option" data-index="' +
          num(i) +
          '"><span class="mention-kind">' +
          esc(it.kindLabel) +
          '</span><span class="mention-label">' +
          esc(it.label) +
          '</span><span class="mention-sub">' +
          esc(it.sub) +
          "</span></div>"
      )
      .join("");
  } else {
    html += '<div class="mention-empty">未匹配到相关应用、资料、记忆或事项</div>';
  }
  pop.innerHTML = html;
  pop.querySelectorAll(".mention-item").forEach((row) => {
    // Selecting on press keeps the focus in the text box.
    row.addEventListener("mousedown", (e) => {
      e.preventDefault();
      selectMentionItem(Number(row.getAttribute("data-index")));
    });
  });
  pop.classList.remove("hidden");
  positionMentionPopover();
  const active = pop.querySelector(".mention-item.active");
  if (active && typeof active.scrollIntoView === "function") active.scrollIntoView({ block: "nearest" });
}

function positionMentionPopover() {
  const pop = byId("mention-popover");
  const input = commandBox(state.mention.source);
  if (!pop || !input) return;
  const rect = input.getBoundingClientRect();
  const pw = pop.offsetWidth || 310;
  const ph = pop.offsetHeight || 0;
  let left = Math.min(rect.left, window.innerWidth - 12 - pw);
  left = Math.max(10, left);
  let top;
  if (state.mention.source === "pane" && rect.top > ph + 14) {
    top = rect.top - ph - 8;
  } else {
    top = Math.min(rect.bottom + 6, window.innerHeight - 12 - ph);
  }
  top = Math.max(8, top);
  pop.style.position = "fixed";
  pop.style.left = Math.round(left) + "px";
  pop.style.top = Math.round(top) + "px";
}

function handleMentionKeydown(event, source) {
  const m = state.mention;
  if (!m.open || m.source !== source || isIMEEvent(event)) return false;
  if (event.key === "Escape") {
    event.preventDefault();
    closeMentionPopover();
    return true;
  }
  const n = m.items.length;
  if (!n) return false;
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    m.activeIdx = (m.activeIdx + (event.key === "ArrowDown" ? 1 : n - 1)) % n;
    renderMentionPopover();
    return true;
  }
  if (event.key === "Enter" || event.key === "Tab") {
    event.preventDefault();
    selectMentionItem(m.activeIdx);
    return true;
  }
  return false;
}

function triggerMentionFromButton(source) {
  const src = source === "top" ? "top" : "pane";
  const input = commandBox(src);
  if (!input) return;
  input.focus();
  const start = typeof input.selectionStart === "number" ? input.selectionStart : input.value.length;
  const end = typeof input.selectionEnd === "number" ? input.selectionEnd : start;
  const prev = start > 0 ? input.value.charAt(start - 1) : "";
  const insert = !prev || /\s/.test(prev) ? "@" : " @";
  input.value = input.value.slice(0, start) + insert + input.value.slice(end);
  const caret = start + insert.length;
  input.setSelectionRange(caret, caret);
  handleMentionInput(src);
}

function selectMentionItem(index) {
  const m = state.mention;
  const item = m.open ? m.items[index] : null;
  if (!item) return;
  const source = m.source;
  const input = commandBox(source);
  if (input) {
    const pos = typeof input.selectionStart === "number" ? input.selectionStart : input.value.length;
    const start = m.startIdx >= 0 && m.startIdx <= pos ? m.startIdx : pos;
    const joined = input.value.slice(0, start) + input.value.slice(pos);
    const value = joined.replace(/^\s+/, "");
    const caret = Math.max(0, start - (joined.length - value.length));
    input.value = value;
    input.focus();
    input.setSelectionRange(caret, caret);
  }
  const refs = state.attachedContextRefs[source];
  const present = refs.some((r) => r.kind === item.kind && String(r.id) === String(item.id));
  if (!present) {
    if (refs.length >= MAX_CONTEXT_REFS) showToast("单轮最多附加 6 条精准上下文");
    else refs.push(Object.assign({}, item));
  }
  renderContextRefBar(source);
  closeMentionPopover();
}

function closeMentionPopover() {
  const source = state.mention.source;
  state.mention = { open: false, source, startIdx: -1, query: "", activeIdx: 0, items: [] };
  renderMentionPopover();
}

function renderContextRefBar(source) {
  const src = source === "top" ? "top" : "pane";
  const bar = byId(src === "top" ? "top-context-refs" : "pane-context-refs");
  if (!bar) return;
  const refs = list(state.attachedContextRefs[src]);
  if (!refs.length) {
    bar.innerHTML = "";
    bar.classList.add("hidden");
    return;
  }
  bar.innerHTML = refs
    .map((r, i) => {
      const kind = mentionKindLabel(r);
      return (
        '<span class="ctx-pill" title="' +
        esc(kind + " · " + (r.label || "")) +
        '"><span class="ctx-pill-kind">@' +
        esc(kind) +
        '</span><span class="ctx-pill-label">' +
        esc(r.label) +
        '</span><button type="button" class="ctx-pill-x" aria-label="移除引用" onclick="removeContextRef(' +
        jsArg(src) +
        ", " +
        num(i) +
        ')">×</button></span>'
      );
    })
    .join("");
  bar.classList.remove("hidden");
}

function removeContextRef(source, index) {
  const src = source === "top" ? "top" : "pane";
  const refs = state.attachedContextRefs[src];
  const i = Number(index);
  if (i >= 0 && i < refs.length) refs.splice(i, 1);
  renderContextRefBar(src);
}
