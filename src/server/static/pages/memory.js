// The memory page: the long-term memories by category (list view) beside the
// knowledge graph (graph view, drawn by graph.js into the content area), the
// memory modal, the Markdown export and the distillation of memories from the
// recent conversation. The left rail of vertical tabs is shared with the
// review page.

const MEMORY_GRAPH_NODE_CAP = 28;

// One tab of a page's left rail; `onclick` is handler code built with jsArg.
function railTabHtml(tab) {
  return (
    '<button type="button" class="vrail-tab' +
    (tab.active ? " active" : "") +
    '"' +
    (tab.active ? ' aria-current="page"' : "") +
    ' onclick="' +
    tab.onclick +
    '">' +
    (tab.icon ? '<svg class="ico" aria-hidden="true"><use href="#' + esc(tab.icon) + '"></use></svg>' : "") +
    '<span class="vrail-label">' +
    esc(tab.label) +
    '</span><span class="vrail-count">' +
    num(tab.count) +
    "</span></button>"
  );
}

function railGroupHtml(label, tabs) {
  return '<div class="vrail-group"><div class="vrail-head">' + esc(label) + "</div>" + tabs.map(railTabHtml).join("") + "</div>";
}

function memoryCategoryOf(m) {
  return MEMORY_CATEGORIES.includes(m && m.category) ? m.category : "context";
}

function findMemory(id) {
  return list(state.memories).find((m) => String(m.id) === String(id)) || null;
}

function graphTabCount() {
  const projects = list(state.projects).filter((p) => p.status !== "archived").length;
  return projects + list(state.sectors).length + Math.min(MEMORY_GRAPH_NODE_CAP, list(state.memories).length);
}

function renderMemoryRail() {
  const graph = state.memoryView === "graph";
  const memories = list(state.memories);
  const categoryTabs = [
    {
      label: "全部记忆",
      count: memories.length,
      active: !graph && state.memoryCategoryFilter === "all",
      onclick: "setMemoryCategory('all')",
    },
  ].concat(
    MEMORY_CATEGORIES.map((cat) => ({
      label: MEM_CAT_LABEL[cat],
      count: memories.filter((m) => memoryCategoryOf(m) === cat).length,
      active: !graph && state.memoryCategoryFilter === cat,
      onclick: "setMemoryCategory(" + jsArg(cat) + ")",
    }))
  );
  return (
    '<nav class="vrail" aria-label="记忆分类">' +
    railGroupHtml("全局视图", [
      { label: "知识图谱", icon: "ico-graph", count: graphTabCount(), active: graph, onclick: "setMemoryView('graph')" },
    ]) +
    railGroupHtml("记忆分类", categoryTabs) +
    "</nav>"
  );
}

function setMemoryView(view) {
  state.memoryView = view === "graph" ? "graph" : "list";
  syncURL(false);
  renderSidebar();
  renderMainStage();
}

function setMemoryCategory(cat) {
  state.memoryView = "list";
  state.memoryCategoryFilter = cat === "all" || MEMORY_CATEGORIES.includes(cat) ? cat : "all";
  syncURL(false);
  renderSidebar();
  renderMainStage();
}

function renderMemoryCardHtml(m, botName) {
  const cat = memoryCategoryOf(m);
  const pinned = !!m.pinned;
  const id = jsArg(m.id);
  return (
    '<article class="memp-card' +
    (pinned ? " pinned" : "") +
    '"><div class="memp-card-head"><span class="tag memp-cat memp-cat-' +
    esc(cat) +
    '">' +
    esc(MEM_CAT_LABEL[cat]) +
    '</span><span class="memp-card-tools"><button type="button" class="icon-btn sm memp-pin' +
    (pinned ? " on" : "") +
    '" title="' +
    (pinned ? "已常驻注入 AI（点击取消置顶）" : "点击设为常驻置顶记忆") +
    '" aria-pressed="' +
    (pinned ? "true" : "false") +
    '" onclick="toggleMemoryPin(' +
    id +
    ')"><svg class="ico" aria-hidden="true"><use href="#ico-pin"></use></svg></button>' +
    '<button type="button" class="btn btn-ghost btn-sm memp-edit" onclick="openMemoryModal(' +
    id +
    ')">编辑</button><button type="button" class="icon-btn sm memp-delete" title="删除" aria-label="删除" onclick="deleteMemory(' +
    id +
    ')"><svg class="ico" aria-hidden="true"><use href="#ico-trash"></use></svg></button></span></div>' +
    '<h3 class="memp-title">' +
    esc(m.title) +
    '</h3><div class="md memp-content">' +
    renderMarkdownHtml(m.content) +
    '</div><div class="memp-foot">' +
    esc((pinned ? "常驻注入 " + botName + " 上下文" : "按需引用") + " · 来源：" + (m.source || "manual")) +
    '<span class="memp-time">' +
    esc(fmtTime(m.updatedAt)) +
    "</span></div></article>"
  );
}

function renderDistilledPanelHtml() {
  const items = list(state.distilledMemories);
  if (!items.length) return "";
  return (
    '<section class="panel memp-candidates"><div class="memp-candidates-head"><span>从近期对话提炼出 ' +
    num(items.length) +
    ' 条候选长期记忆（确认后写入 SQLite）</span><button type="button" class="btn btn-ghost btn-sm" onclick="dropDistilledMemories()">收起</button></div>' +
    items
      .map((s, i) => {
        const cat = MEMORY_CATEGORIES.includes(s.category) ? s.category : "context";
        return (
          '<div class="memp-candidate"><div class="memp-candidate-text"><span class="tag memp-cat memp-cat-' +
          esc(cat) +
          '">' +
          esc(MEM_CAT_LABEL[cat]) +
          '</span><strong class="memp-candidate-title">' +
          esc(s.title) +
          '</strong><div class="memp-candidate-content">' +
          esc(s.content) +
          '</div></div><div class="memp-candidate-tools"><button type="button" class="btn btn-ghost btn-sm" onclick="dropDistilledMemory(' +
          num(i) +
          ')">忽略</button><button type="button" class="btn btn-primary btn-sm" onclick="acceptDistilledMemory(' +
          num(i) +
          ')">存入记忆库</button></div></div>'
        );
      })
      .join("") +
    "</section>"
  );
}

function renderMemoryPage(stage) {
  const el = stage || byId("view-stage");
  if (!el) return;
  const bot = getBotIdentity().botName;
  const graph = state.memoryView === "graph";
  const busy = state.distillingMemories;
  let head;
  if (graph) {
    head =
      '<div class="page-head"><div><h1 class="page-title">全局知识图谱</h1><p class="page-sub">' +
      esc("自动关联你的项目、板块、人物、长期记忆与挂载资料，悬停聚焦相邻关系，点击节点可让 " + bot + " 梳理脉络。") +
      '</p></div><div class="kn-actions"><button type="button" class="btn memp-distill"' +
      (busy ? " disabled" : "") +
      ' onclick="distillMemories()">' +
      (busy ? "正在提炼对话记忆..." : "提炼对话记忆") +
      '</button><button type="button" class="btn btn-primary" onclick="openMemoryModal()">新增记忆</button></div></div>';
  } else {
    head =
      '<div class="page-head"><div><h1 class="page-title">个人长期记忆库</h1><p class="page-sub">' +
      esc("100% 本地 SQLite 私密存储；置顶记忆会在每次对话/语音时自动注入 " + bot + " 上下文。") +
      '</p></div><div class="kn-actions"><button type="button" class="btn memp-distill"' +
      (busy ? " disabled" : "") +
      ' onclick="distillMemories()">' +
      (busy ? "正在提炼对话记忆..." : "从近期对话提炼记忆") +
      '</button><button type="button" class="btn" onclick="exportMemoriesMarkdown()"><svg class="ico" aria-hidden="true"><use href="#ico-download"></use></svg>导出 Markdown</button>' +
      '<button type="button" class="btn btn-primary" onclick="openMemoryModal()">新增记忆</button></div></div>';
  }
  let content;
  if (graph) {
    content = '<div id="graph-host" class="kg-host"></div>';
  } else {
    const cat = state.memoryCategoryFilter;
    const shown = list(state.memories).filter((m) => cat === "all" || memoryCategoryOf(m) === cat);
    content =
      renderDistilledPanelHtml() +
      (shown.length
        ? '<div class="memp-grid">' + shown.map((m) => renderMemoryCardHtml(m, bot)).join("") + "</div>"
        : '<div class="kn-empty">当前分类暂无记忆条目</div>');
  }
  el.innerHTML =
    head + '<div class="vrail-layout">' + renderMemoryRail() + '<div class="vrail-content">' + content + "</div></div>";
  if (graph) renderGraphPage(byId("graph-host"));
}

// ---------------------------------------------------------------------------
// Memory actions
// ---------------------------------------------------------------------------

function takeMemoryAnswer(data) {
  takeAnswerLists(data, ["memories", "stats"]);
  renderAll();
}

async function toggleMemoryPin(id) {
  const m = findMemory(id);
  if (!m) return;
  const pinned = !m.pinned;
  try {
    const data = await api("/api/memories/" + encodeURIComponent(id), {
      method: "PATCH",
      body: JSON.stringify({ pinned }),
    });
    takeAnswerLists(data, ["memories"]);
    renderAll();
    showToast(pinned ? "已设为常驻置顶记忆" : "已取消常驻置顶");
  } catch (e) {
    showToast(errText(e));
  }
}

async function deleteMemory(id) {
  if (!window.confirm("确定删除这条个人长期记忆吗？")) return;
  try {
    const data = await api("/api/memories/" + encodeURIComponent(id), { method: "DELETE" });
    takeMemoryAnswer(data);
    showToast("记忆已删除");
  } catch (e) {
    showToast(errText(e));
  }
}

let editingMemoryId = null;

function memoryModalBodyHtml(m) {
  const cat = m ? memoryCategoryOf(m) : "context";
  const pinned = m ? !!m.pinned : true;
  const catOptions = MEMORY_CATEGORIES.map(
    (c) => '<option value="' + esc(c) + '"' + (c === cat ? " selected" : "") + ">" + esc(MEM_CAT_LABEL[c]) + "</option>"
  ).join("");
  return (
    '<form id="memory-form" class="modal-form" onsubmit="event.preventDefault(); submitMemoryForm();">' +
    '<div class="form-grid"><label class="field"><span class="field-label">记忆分类</span><select id="mem-category">' +
    catOptions +
    '</select></label><label class="field"><span class="field-label">注入权重</span><select id="mem-pinned">' +
    '<option value="true"' +
    (pinned ? " selected" : "") +
    '>常驻置顶（每次对话必注入）</option><option value="false"' +
    (pinned ? "" : " selected") +
    ">普通记忆（按需引用）</option></select></label></div>" +
    '<label class="field"><span class="field-label">标题</span><input id="mem-title" type="text" required autocomplete="off" value="' +
    esc(m ? m.title : "") +
    '"></label><label class="field"><span class="field-label">内容</span><textarea id="mem-content" rows="6" required placeholder="写下你想让 Orvi 长期记住的规则、联系人背景、习惯或决策前提...">' +
    esc(m ? m.content : "") +
    '</textarea></label><div class="modal-form-foot"><button type="button" class="btn btn-ghost" onclick="closeModal(\'memory-modal\')">取消</button>' +
    '<button type="submit" class="btn btn-primary">保存到本地记忆库</button></div></form>'
  );
}

function openMemoryModal(editId) {
  const m = editId === undefined || editId === null || editId === "" ? null : findMemory(editId);
  editingMemoryId = m ? m.id : null;
  setText("memory-modal-title", m ? "编辑个人长期记忆" : "新增个人长期记忆");
  const body = document.querySelector("#memory-modal .modal-body");
  if (body) body.innerHTML = memoryModalBodyHtml(m);
  showModal("memory-modal");
  const title = byId("mem-title");
  if (title) title.focus();
}

async function submitMemoryForm() {
  const body = {
    category: (byId("mem-category") || {}).value || "context",
    pinned: ((byId("mem-pinned") || {}).value || "true") === "true",
    title: trimText((byId("mem-title") || {}).value),
    content: trimText((byId("mem-content") || {}).value),
  };
  if (!body.title || !body.content) {
    showToast("请填写记忆标题与内容");
    return;
  }
  const editing = editingMemoryId;
  try {
    const data = await api(editing === null ? "/api/memories" : "/api/memories/" + encodeURIComponent(editing), {
      method: editing === null ? "POST" : "PATCH",
      body: JSON.stringify(body),
    });
    closeModal("memory-modal");
    editingMemoryId = null;
    takeMemoryAnswer(data);
    showToast(editing === null ? "已写入本地个人记忆库" : "记忆已更新");
  } catch (e) {
    showToast(errText(e));
  }
}

function memoriesMarkdown(memories, date) {
  const lines = ["# Orvi 个人长期记忆（" + date + "）", ""];
  for (const m of memories) {
    const cat = memoryCategoryOf(m);
    lines.push("## [" + MEM_CAT_LABEL[cat] + "] " + String(m.title || "") + (m.pinned ? "（常驻）" : ""));
    lines.push(String(m.content || ""));
    lines.push("");
  }
  return lines.join("\n");
}

function downloadText(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function exportMemoriesMarkdown() {
  const date = getLocalDateStr();
  downloadText("orvi-bot-memories-" + date + ".md", "text/markdown", memoriesMarkdown(list(state.memories), date));
  showToast("已导出个人记忆 Markdown");
}

async function distillMemories() {
  if (state.distillingMemories) return;
  state.distillingMemories = true;
  if (state.currentPage === "memory") renderMainStage();
  try {
    const data = await api("/api/memories/distill", { method: "POST" });
    state.distilledMemories = list(data.suggestions).filter(isObject);
    const n = state.distilledMemories.length;
    if (n) showToast("已提炼出 " + n + " 条候选记忆，请确认存入");
    else showToast("近期对话中暂无新的长期记忆候选（已有记忆未重复提取）", 3600);
  } catch (e) {
    showToast(errText(e), 4200);
  } finally {
    state.distillingMemories = false;
    if (state.currentPage === "memory") renderMainStage();
  }
}

function dropDistilledMemories() {
  state.distilledMemories = [];
  renderMainStage();
}

function dropDistilledMemory(index) {
  state.distilledMemories.splice(Number(index), 1);
  renderMainStage();
}

async function acceptDistilledMemory(index) {
  const s = state.distilledMemories[Number(index)];
  if (!s) return;
  try {
    const data = await api("/api/memories", {
      method: "POST",
      body: JSON.stringify({
        category: s.category || "context",
        title: s.title,
        content: s.content,
        pinned: !!s.pinned,
        source: "ai_distill",
      }),
    });
    const at = state.distilledMemories.indexOf(s);
    if (at >= 0) state.distilledMemories.splice(at, 1);
    takeMemoryAnswer(data);
    showToast("已存入记忆库：" + String(s.title || ""));
  } catch (e) {
    showToast(errText(e));
  }
}
