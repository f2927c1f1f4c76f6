// The materials page: archived meeting notes and the received files of the
// inbox in one list, uploads (the file input, its drop zone and files
// dropped anywhere on the page), the composer that archives pasted text as a
// meeting note, and the AI digest of an inbox file with its edit form.
// Multipart uploads post their form directly and read the JSON answer
// themselves; everything else goes through api().

const NOTE_UPLOAD_ACCEPT = "image/*,audio/*,.pdf,.md,.txt,.csv,.json,.m4a,.mp3,.wav,.ogg,.opus,.webm,.aac,.flac";
const RECORDING_NAME = /\.(m4a|mp3|wav|ogg|opus|webm|aac|flac)$/i;
const MATERIAL_BADGE = { note: "纪要", image: "图片", audio: "音频", doc: "文档" };

function materialKindOf(file) {
  if (file.kind === "image" || file.kind === "audio") return file.kind;
  return "doc";
}

function fileHasDigest(f) {
  return !!(trimText(f.summary) || trimText(f.details) || list(f.keyPoints).length);
}

function buildMaterialEntries() {
  const notes = list(state.notesList).map((n) => ({
    type: "note",
    kind: "note",
    id: n.name,
    title: n.title || n.name,
    sub: n.preview || n.name,
    search: [n.title, n.name, n.preview].join(" "),
    updatedAt: String(n.updatedAt || ""),
    record: n,
  }));
  const files = list(state.inboxFiles).map((f) => ({
    type: "inbox",
    kind: materialKindOf(f),
    id: f.url,
    title: f.name,
    sub: String(f.kind || "").toUpperCase() + " · " + fmtSize(f.size),
    summary: f.summary || "",
    keyPoints: list(f.keyPoints),
    actionCount: Number(f.actionCount) || 0,
    memoryCount: Number(f.memoryCount) || 0,
    search: [f.name, f.summary, f.details, list(f.keyPoints).join(" ")].join(" "),
    updatedAt: String(f.updatedAt || ""),
    record: f,
  }));
  return notes.concat(files);
}

function filteredMaterialEntries() {
  const q = trimText(state.notesSearch).toLowerCase();
  return buildMaterialEntries()
    .filter((e) => state.notesFilter === "all" || e.kind === state.notesFilter)
    .filter((e) => !q || e.search.toLowerCase().includes(q))
    .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

function shownInboxFile() {
  if (state.activeMaterialKind !== "inbox" || !state.activeInboxUrl) return null;
  return list(state.inboxFiles).find((f) => f.url === state.activeInboxUrl) || null;
}

async function loadArchivedNotes() {
  try {
    const data = await api("/api/notes");
    if (Array.isArray(data.notes)) state.notesList = data.notes;
    if (Array.isArray(data.inbox)) state.inboxFiles = data.inbox;
    if (!state.activeNoteName && !state.activeInboxUrl) {
      const note = state.notesList[0];
      const file = state.inboxFiles[0];
      if (file && (!note || !(String(file.updatedAt || "") < String(note.updatedAt || "")))) {
        state.activeMaterialKind = "inbox";
        state.activeInboxUrl = file.url;
      } else if (note) {
        await openArchivedNote(note.name, true);
      }
    }
  } catch (e) {
    // The page draws from what it holds.
  }
  renderSidebar();
  if (state.currentPage === "notes") renderMainStage();
}

async function openArchivedNote(name, silent) {
  state.editingDigestRelPath = "";
  try {
    const data = await api("/api/notes/" + encodeURIComponent(name));
    state.activeMaterialKind = "note";
    state.activeNoteName = String(data.name || name);
    state.activeNoteContent = String(data.content || "");
  } catch (e) {
    if (!silent) showToast(errText(e));
  }
  if (!silent && state.currentPage === "notes") renderMainStage();
}

function showInboxMaterial(url) {
  state.activeMaterialKind = "inbox";
  state.activeInboxUrl = url;
  state.editingDigestRelPath = "";
  renderMainStage();
}

function setNotesFilter(kind) {
  state.notesFilter = NOTES_TYPES.includes(kind) ? kind : "all";
  syncURL(false);
  renderMainStage();
}

function setNotesSearch(text) {
  state.notesSearch = text == null ? "" : String(text);
  const box = byId("notes-list");
  if (box) box.innerHTML = renderMaterialListHtml();
}

function renderMaterialListHtml() {
  const entries = filteredMaterialEntries();
  if (!entries.length) return '<div class="notes-empty">暂无匹配资料，将文件拖到页面任意位置即可快速收纳。</div>';
  const shownNote = state.activeMaterialKind === "note" ? state.activeNoteName : "";
  const shownFile = state.activeMaterialKind === "inbox" ? state.activeInboxUrl : "";
  return entries
    .map((e) => {
      const active = e.type === "note" ? e.id === shownNote : e.id === shownFile;
      const badge = e.type === "inbox" && e.record.kind === "pdf" ? "PDF" : MATERIAL_BADGE[e.kind];
      const onclick =
        e.type === "note" ? "openArchivedNote(" + jsArg(e.id) + ")" : "showInboxMaterial(" + jsArg(e.id) + ")";
      let extra = "";
      if (e.type === "inbox") {
        const pills = ['<span class="notes-pill">' + esc(e.sub) + "</span>"];
        if (e.summary) pills.push('<span class="notes-pill ok">已提炼摘要</span>');
        if (e.actionCount > 0) pills.push('<span class="notes-pill">' + num(e.actionCount) + " 项待办</span>");
        if (e.memoryCount > 0) pills.push('<span class="notes-pill">' + num(e.memoryCount) + " 条记忆</span>");
        extra =
          (e.summary ? '<div class="notes-item-summary">' + esc(e.summary) + "</div>" : "") +
          '<div class="notes-pills">' +
          pills.join("") +
          "</div>";
      } else {
        extra = '<div class="notes-item-sub">' + esc(e.sub) + "</div>";
      }
      return (
        '<button type="button" class="notes-item' +
        (active ? " active" : "") +
        '" data-kind="' +
        esc(e.kind) +
        '" onclick="' +
        onclick +
        '"><div class="notes-item-head"><span class="notes-badge notes-badge-' +
        esc(e.kind) +
        '">' +
        esc(badge) +
        '</span><span class="notes-item-title">' +
        esc(e.title) +
        '</span><span class="notes-item-time">' +
        esc(fmtTime(e.updatedAt)) +
        "</span></div>" +
        extra +
        "</button>"
      );
    })
    .join("");
}

function renderNotesComposerHtml() {
  const d = state.noteDraft;
  const busy = state.archivingNote;
  return (
    '<section class="panel notes-composer"><div class="notes-composer-head"><h2 class="notes-section-title">快速记一笔 / 粘贴会议记录</h2>' +
    '<button type="button" class="btn btn-ghost btn-sm" onclick="toggleNotesComposer()">收起</button></div>' +
    '<div class="form-grid"><label class="field"><span class="field-label">标题<span class="field-hint">（可选）</span></span>' +
    '<input id="note-title" type="text" autocomplete="off" placeholder="例如：12月产品复盘 / 客户沟通纪要" value="' +
    esc(d.title) +
    '" oninput="state.noteDraft.title = this.value"></label><label class="field"><span class="field-label">附带 AI 处理要求<span class="field-hint">（可选）</span></span>' +
    '<input id="note-prompt" type="text" autocomplete="off" placeholder="例如：提取报价、时间节点与风险项" value="' +
    esc(d.prompt) +
    '" oninput="state.noteDraft.prompt = this.value"></label></div><label class="field"><span class="field-label">原始文字 / 会议草稿 / 聊天摘录</span>' +
    '<textarea id="note-transcript" rows="7" placeholder="粘贴原始聊天记录、会议草稿、摘录或口述内容，AI 一次完成结构化归档 + 拆解待办 + 提炼记忆..." oninput="state.noteDraft.transcript = this.value">' +
    esc(d.transcript) +
    '</textarea></label><div class="field-actions"><button type="button" class="btn btn-ghost" onclick="toggleNotesComposer()">取消</button>' +
    '<button type="button" id="note-submit" class="btn btn-primary"' +
    (busy ? " disabled" : "") +
    ' onclick="submitArchiveNoteForm()">' +
    (busy ? "正在结构化收纳..." : "一键收纳：纪要 + 待办 + 记忆") +
    "</button></div></section>"
  );
}

function renderDigestEditHtml(f) {
  const d = state.digestEditDraft;
  return (
    '<section class="panel notes-digest-edit"><h3 class="notes-section-title">编辑资料摘要与核心信息</h3>' +
    '<label class="field"><span class="field-label">核心摘要（显示在左侧列表与详情顶部）</span><textarea id="digest-summary" rows="2" oninput="state.digestEditDraft.summary = this.value">' +
    esc(d.summary) +
    '</textarea></label><label class="field"><span class="field-label">关键要点（每行一条）</span><textarea id="digest-points" rows="4" oninput="state.digestEditDraft.keyPointsText = this.value">' +
    esc(d.keyPointsText) +
    '</textarea></label><label class="field"><span class="field-label">完整拆解说明</span><textarea id="digest-details" rows="6" oninput="state.digestEditDraft.details = this.value">' +
    esc(d.details) +
    '</textarea></label><div class="field-actions"><button type="button" class="btn btn-ghost" onclick="cancelDigestEdit()">取消</button>' +
    '<button type="button" class="btn btn-primary" onclick="saveInboxDigest(' +
    jsArg(f.relPath) +
    ')">保存摘要</button></div></section>'
  );
}

function renderDigestCardHtml(f) {
  const running = state.analyzingInboxRelPath === f.relPath;
  if (state.editingDigestRelPath === f.relPath) return renderDigestEditHtml(f);
  if (!fileHasDigest(f)) {
    return (
      '<section class="panel notes-digest notes-digest-none"><p>该资料尚未保存摘要与核心信息</p><div class="field-actions">' +
      '<button type="button" class="btn btn-primary"' +
      (state.analyzingInboxRelPath ? " disabled" : "") +
      ' onclick="analyzeInboxMaterial(' +
      jsArg(f.relPath) +
      ')">' +
      (running ? "正在拆解并提炼..." : "AI 拆解并保存摘要") +
      '</button><button type="button" class="btn" onclick="openDigestEdit(' +
      jsArg(f.relPath) +
      ')">手动补充</button></div></section>'
    );
  }
  const meta = [trimText(f.engine) || "AI"];
  if (Number(f.actionCount) > 0) meta.push("拆解 " + Number(f.actionCount) + " 项待办");
  if (Number(f.memoryCount) > 0) meta.push("提炼 " + Number(f.memoryCount) + " 条记忆");
  if (f.analyzedAt) meta.push("更新于" + fmtTime(f.analyzedAt));
  const points = list(f.keyPoints);
  return (
    '<section class="panel notes-digest"><div class="notes-digest-head"><span class="notes-digest-meta">' +
    esc(meta.join(" · ")) +
    '</span><span class="notes-digest-tools"><button type="button" class="btn btn-sm" onclick="openDigestEdit(' +
    jsArg(f.relPath) +
    ')">编辑摘要</button><button type="button" class="btn btn-sm" onclick="copyInboxDigest(' +
    jsArg(f.relPath) +
    ')">复制摘要</button><button type="button" class="btn btn-sm"' +
    (state.analyzingInboxRelPath ? " disabled" : "") +
    ' onclick="analyzeInboxMaterial(' +
    jsArg(f.relPath) +
    ')">' +
    (running ? "正在重新拆解..." : "重新提炼") +
    "</button></span></div>" +
    (trimText(f.summary)
      ? '<h3 class="notes-section-title">核心摘要</h3><p class="notes-digest-summary">' + formatMarkdownInline(f.summary) + "</p>"
      : "") +
    (points.length
      ? '<h3 class="notes-section-title">关键信息与提取要点</h3><ul class="notes-points">' +
        points.map((p) => "<li>" + formatMarkdownInline(p) + "</li>").join("") +
        "</ul>"
      : "") +
    (trimText(f.details)
      ? '<h3 class="notes-section-title">完整拆解内容</h3><div class="md notes-digest-details">' + renderMarkdownHtml(f.details) + "</div>"
      : "") +
    "</section>"
  );
}

function renderMaterialDetailHtml() {
  const f = shownInboxFile();
  if (f) {
    const running = state.analyzingInboxRelPath === f.relPath;
    const analyseLabel = running ? "拆解中..." : fileHasDigest(f) ? "刷新摘要" : "AI 拆解";
    const kind = String(f.kind || "");
    let body;
    if (kind === "image") {
      body = '<img class="notes-image" src="' + esc(f.url) + '" alt="' + esc(f.name) + '">';
    } else if (kind === "audio") {
      body = '<audio class="notes-audio" controls preload="none" src="' + esc(f.url) + '" aria-label="' + esc(f.name) + '"></audio>';
    } else {
      body =
        '<p class="notes-stored">' +
        esc("已收纳于本地 ~/.orvi/inbox/" + f.relPath + " · " + kind.toUpperCase() + " · " + fmtSize(f.size)) +
        ' <a href="' +
        esc(f.url) +
        '" target="_blank" rel="noopener noreferrer">新标签预览原文件</a></p>';
    }
    return (
      '<div class="notes-detail-head"><div><h2 class="notes-detail-title">' +
      esc(f.name) +
      '</h2><div class="notes-detail-meta">' +
      esc(fmtSize(f.size) + " · " + fmtTime(f.updatedAt)) +
      '</div></div><div class="kn-actions"><button type="button" class="btn btn-sm notes-analyze"' +
      (state.analyzingInboxRelPath ? " disabled" : "") +
      ' onclick="analyzeInboxMaterial(' +
      jsArg(f.relPath) +
      ')">' +
      esc(analyseLabel) +
      '</button><button type="button" class="btn btn-sm" onclick="askAIAboutMaterial(' +
      jsArg(f.name) +
      ", " +
      jsArg(f.url) +
      ')">在对话中追问</button><a class="btn btn-sm" href="' +
      esc(f.url) +
      '" target="_blank" rel="noopener noreferrer">打开原文件</a></div></div>' +
      body +
      renderDigestCardHtml(f)
    );
  }
  if (state.activeMaterialKind === "note" && state.activeNoteName && state.activeNoteContent) {
    return (
      '<div class="notes-detail-head"><div><h2 class="notes-detail-title">' +
      esc(state.activeNoteName) +
      '</h2></div><div class="kn-actions"><button type="button" class="btn btn-sm" onclick="askAIAboutMaterial(' +
      jsArg(state.activeNoteName) +
      ", " +
      jsArg(state.activeNoteName) +
      ')">AI 追问</button><button type="button" class="btn btn-sm" onclick="copyNoteMarkdown()">复制 MD</button>' +
      '<button type="button" class="btn btn-sm notes-delete" onclick="deleteArchivedNote(' +
      jsArg(state.activeNoteName) +
      ')">删除</button></div></div><div class="md notes-note">' +
      renderMarkdownHtml(state.activeNoteContent) +
      "</div>"
    );
  }
  return (
    '<label class="notes-dropzone" for="notes-file-input"><svg class="ico" aria-hidden="true"><use href="#ico-inbox"></use></svg><strong>' +
    (state.uploadingMaterials ? "正在收纳并调用 AI 拆解资料..." : "拖入任意文件到这里，或点击上方按钮快速收纳") +
    '</strong><span class="notes-dropzone-hint">支持会议录音（离线转写生成纪要）、PDF、图片、Markdown、TXT、CSV、JSON；微信与飞书发给助理的文件也会自动汇入此处。</span>' +
    '<span class="notes-dropzone-tools"><span class="btn btn-sm">选择本地文件</span><button type="button" class="btn btn-sm" onclick="event.preventDefault(); openNotesComposer();">粘贴文字 / 会议纪要</button></span></label>'
  );
}

function renderNotesPage(stage) {
  const el = stage || byId("view-stage");
  if (!el) return;
  const notes = list(state.notesList);
  const files = list(state.inboxFiles);
  const count = (kind) => files.filter((f) => materialKindOf(f) === kind).length;
  const pills = [
    ["all", "全部", notes.length + files.length],
    ["note", "纪要", notes.length],
    ["image", "图片", count("image")],
    ["doc", "文档", count("doc")],
    ["audio", "音频", count("audio")],
  ];
  const uploading = state.uploadingMaterials;
  el.innerHTML =
    '<div class="page-head"><div><h1 class="page-title">资料收纳 <span class="tag">' +
    num(notes.length + files.length) +
    " 份已收纳</span>" +
    (uploading ? ' <span class="tag notes-busy">正在上传并调用 AI 解析...</span>' : "") +
    '</h1><p class="page-sub">拖入文件到页面任意处即可快速收纳（录音 / PDF / 图片 / 文档）；微信与飞书发来的文件也自动汇入此处。</p></div>' +
    '<div class="kn-actions"><button type="button" class="btn btn-primary notes-upload"' +
    (uploading ? " disabled" : "") +
    ' onclick="chooseMaterialFiles()"><svg class="ico" aria-hidden="true"><use href="#ico-plus"></use></svg>上传文件</button>' +
    '<input id="notes-file-input" class="hidden" type="file" multiple accept="' +
    esc(NOTE_UPLOAD_ACCEPT) +
    '" aria-label="上传文件" onchange="onMaterialFilesChosen(this)">' +
    '<button type="button" class="btn" aria-expanded="' +
    (state.notesComposerOpen ? "true" : "false") +
    '" onclick="toggleNotesComposer()">' +
    (state.notesComposerOpen ? "收起速记" : "快速记一笔") +
    '</button><button type="button" class="btn" title="刷新列表" onclick="loadArchivedNotes()">刷新</button></div></div>' +
    (state.notesComposerOpen ? renderNotesComposerHtml() : "") +
    '<div class="notes-layout"><section class="panel notes-list-pane"><div class="notes-pill-row" role="group" aria-label="资料类型">' +
    pills
      .map(
        ([id, label, n]) =>
          '<button type="button" class="kn-pill' +
          (state.notesFilter === id ? " active" : "") +
          '" aria-pressed="' +
          (state.notesFilter === id ? "true" : "false") +
          '" onclick="setNotesFilter(' +
          jsArg(id) +
          ')">' +
          esc(label + " (" + n + ")") +
          "</button>"
      )
      .join("") +
    '</div><input id="notes-search" type="search" aria-label="搜索资料" placeholder="搜索资料名称或摘要..." value="' +
    esc(state.notesSearch) +
    '" oninput="setNotesSearch(this.value)"><div id="notes-list" class="notes-list">' +
    renderMaterialListHtml() +
    '</div><div class="notes-list-foot">拖入文件到本页任意处即可收纳<br><code>~/.orvi/notes</code></div></section>' +
    '<section class="panel notes-detail">' +
    renderMaterialDetailHtml() +
    "</section></div>";
}

// ---------------------------------------------------------------------------
// Composer and note archiving
// ---------------------------------------------------------------------------

function focusNotesComposer() {
  setTimeout(() => {
    const area = byId("note-transcript");
    if (area) area.focus();
  }, 30);
}

function toggleNotesComposer() {
  state.notesComposerOpen = !state.notesComposerOpen;
  renderMainStage();
  if (state.notesComposerOpen) focusNotesComposer();
}

function openNotesComposer() {
  state.notesComposerOpen = true;
  renderMainStage();
  focusNotesComposer();
}

function takeNotesLists(data) {
  if (Array.isArray(data.notes)) state.notesList = data.notes;
  if (Array.isArray(data.inbox)) state.inboxFiles = data.inbox;
  if (Array.isArray(data.messages)) state.messages = data.messages;
}

function showArchivedNote(note) {
  if (!isObject(note) || !note.name) return;
  state.activeMaterialKind = "note";
  state.activeNoteName = String(note.name);
  state.activeNoteContent = String(note.markdown || "");
  state.editingDigestRelPath = "";
}

async function submitArchiveNoteForm() {
  if (state.archivingNote) return;
  const d = state.noteDraft;
  d.title = trimText(d.title);
  d.transcript = trimText(d.transcript);
  if (!d.transcript) {
    showToast("请上传音频文件或粘贴会议/语音文本");
    return;
  }
  state.archivingNote = true;
  renderMainStage();
  try {
    const data = await api("/api/notes/archive", {
      method: "POST",
      body: JSON.stringify({ title: d.title, transcript: d.transcript }),
    });
    takeNotesLists(data);
    showArchivedNote(data.note);
    state.noteDraft = { title: "", prompt: "", transcript: "" };
    state.notesComposerOpen = false;
    const reply = isObject(data.assistantMessage) ? data.assistantMessage : {};
    openAssistantPane();
    state.archivingNote = false;
    renderAll();
    showToast(
      "纪要归档完成！拆解 " +
        list(reply.actions).length +
        " 项待办、提炼 " +
        list(reply.memorySuggestions).length +
        " 条记忆候选（已在右侧对话窗就绪）",
      4800
    );
  } catch (e) {
    showToast("归档失败（草稿已保留）：" + errText(e), 4500);
  } finally {
    if (state.archivingNote) {
      state.archivingNote = false;
      if (state.currentPage === "notes") renderMainStage();
    }
  }
}

// ---------------------------------------------------------------------------
// Uploads
// ---------------------------------------------------------------------------

function chooseMaterialFiles() {
  const input = byId("notes-file-input");
  if (input) input.click();
}

function onMaterialFilesChosen(input) {
  const files = Array.from((input && input.files) || []);
  // Emptied at once, so that choosing the same files again fires another change.
  if (input) input.value = "";
  uploadMaterialFiles(files);
}

// Posts one multipart form; the answer's error text, else `fallback`.
async function postMaterialForm(url, form, fallback) {
  const res = await fetch(url, { method: "POST", body: form });
  let data = {};
  try {
    data = await res.json();
  } catch (e) {
    data = {};
  }
  if (!isObject(data)) data = {};
  if (!res.ok) throw new Error(typeof data.error === "string" && data.error ? data.error : fallback);
  return data;
}

async function uploadOneMaterial(file, instruction) {
  const form = new FormData();
  form.append("file", file, file.name);
  if (RECORDING_NAME.test(file.name)) {
    if (instruction) form.append("title", Array.from(instruction).slice(0, 48).join(""));
    const data = await postMaterialForm("/api/notes/archive", form, "归档失败");
    takeNotesLists(data);
    showArchivedNote(data.note);
    return;
  }
  if (instruction) form.append("message", instruction);
  const data = await postMaterialForm("/api/assistant/upload", form, "上传失败");
  const stored = [data.userMessage, data.assistantMessage].filter(isObject);
  if (stored.length) state.messages.push(...stored);
  takeAnswerLists(data, ["tasks", "stats", "recentUpdates", "memories", "reminders"]);
  if (Array.isArray(data.inbox)) state.inboxFiles = data.inbox;
  if (isObject(data.attachment) && data.attachment.url) {
    state.activeMaterialKind = "inbox";
    state.activeInboxUrl = data.attachment.url;
    state.editingDigestRelPath = "";
  }
}

async function uploadMaterialFiles(files) {
  const batch = Array.from(files || []);
  if (!batch.length || state.uploadingMaterials) return;
  const instruction = state.notesComposerOpen ? trimText(state.noteDraft.prompt) : "";
  state.uploadingMaterials = true;
  if (state.currentPage === "notes") renderMainStage();
  let failure = null;
  try {
    for (const file of batch) {
      try {
        await uploadOneMaterial(file, instruction);
      } catch (e) {
        failure = file.name + ": " + errText(e);
        break;
      }
    }
  } finally {
    state.uploadingMaterials = false;
  }
  if (failure) {
    renderAll();
    showToast("资料归档失败：" + failure, 4500);
    return;
  }
  state.noteDraft.prompt = "";
  openAssistantPane();
  renderAll();
  showToast("已成功投喂并分析 " + batch.length + " 份资料（拆解结果已在右侧对话窗就绪）", 4200);
}

// Files dragged over the page: only the notes page takes them; elsewhere a
// drop must not make the browser leave the workbench to show the file.
function isFileDrag(event) {
  const types = event && event.dataTransfer ? Array.from(event.dataTransfer.types || []) : [];
  return types.includes("Files");
}

let notesDragDepth = 0;

function setNotesDragHighlight(on) {
  const stage = byId("view-stage");
  if (stage) stage.classList.toggle("notes-dragover", !!on);
}

document.addEventListener("dragenter", (e) => {
  if (!isFileDrag(e)) return;
  e.preventDefault();
  if (state.currentPage !== "notes") return;
  notesDragDepth++;
  setNotesDragHighlight(true);
});
document.addEventListener("dragover", (e) => {
  if (!isFileDrag(e)) return;
  e.preventDefault();
  if (e.dataTransfer) e.dataTransfer.dropEffect = state.currentPage === "notes" ? "copy" : "none";
});
document.addEventListener("dragleave", (e) => {
  if (!isFileDrag(e) || state.currentPage !== "notes") return;
  notesDragDepth = Math.max(0, notesDragDepth - 1);
  if (!notesDragDepth) setNotesDragHighlight(false);
});
document.addEventListener("drop", (e) => {
  if (!isFileDrag(e)) return;
  e.preventDefault();
  notesDragDepth = 0;
  setNotesDragHighlight(false);
  if (state.currentPage !== "notes") return;
  uploadMaterialFiles(Array.from(e.dataTransfer.files || []));
});

// ---------------------------------------------------------------------------
// Asking about a material, notes and digests
// ---------------------------------------------------------------------------

function askAIAboutMaterial(name, url) {
  openAssistantPane();
  const refs = state.attachedContextRefs.pane;
  const label = String(name == null ? "" : name);
  if (!refs.some((r) => r.kind === "mount" && r.label === label) && refs.length < MAX_CONTEXT_REFS) {
    refs.push({ kind: "mount", kindLabel: "资料", id: String(url || label), label });
  }
  renderContextRefBar("pane");
  const input = byId("pane-chat-input");
  if (!input) return;
  input.value = "请结合资料「" + label + "」帮我提炼核心结论、待办行动项和风险点。";
  submitCommand("text", "pane");
}

async function copyNoteMarkdown() {
  try {
    await copyText(state.activeNoteContent);
    showToast("纪要 Markdown 已复制");
  } catch (e) {
    showToast(errText(e));
  }
}

async function deleteArchivedNote(name) {
  if (!window.confirm("确定删除归档纪要「" + String(name) + "」吗？")) return;
  try {
    const data = await api("/api/notes/" + encodeURIComponent(name), { method: "DELETE" });
    if (Array.isArray(data.notes)) state.notesList = data.notes;
    if (state.activeNoteName === name) {
      state.activeNoteName = "";
      state.activeNoteContent = "";
    }
    renderSidebar();
    renderMainStage();
    showToast("已删除归档纪要");
  } catch (e) {
    showToast(errText(e));
  }
}

function inboxFileByRelPath(relPath) {
  return list(state.inboxFiles).find((f) => f.relPath === relPath) || null;
}

function openDigestEdit(relPath) {
  const f = inboxFileByRelPath(relPath);
  if (!f) return;
  state.editingDigestRelPath = relPath;
  state.digestEditDraft = {
    summary: String(f.summary || ""),
    keyPointsText: list(f.keyPoints).join("\n"),
    details: String(f.details || ""),
  };
  renderMainStage();
}

function cancelDigestEdit() {
  state.editingDigestRelPath = "";
  renderMainStage();
}

async function saveInboxDigest(relPath) {
  const d = state.digestEditDraft;
  const summary = trimText(d.summary);
  const details = trimText(d.details);
  const keyPoints = String(d.keyPointsText || "")
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
  if (!summary && !details && !keyPoints.length) {
    showToast("请至少填写核心摘要或要点内容");
    return;
  }
  try {
    const data = await api("/api/notes/inbox/digest", {
      method: "PATCH",
      body: JSON.stringify({ relPath, summary, details, keyPoints }),
    });
    if (Array.isArray(data.inbox)) state.inboxFiles = data.inbox;
    state.editingDigestRelPath = "";
    renderMainStage();
    showToast("资料摘要与核心信息已保存");
  } catch (e) {
    showToast("保存摘要失败：" + errText(e), 4000);
  }
}

async function analyzeInboxMaterial(relPath) {
  if (!relPath || state.analyzingInboxRelPath) return;
  state.editingDigestRelPath = "";
  state.analyzingInboxRelPath = relPath;
  if (state.currentPage === "notes") renderMainStage();
  try {
    const data = await api("/api/notes/inbox/analyze", { method: "POST", body: JSON.stringify({ relPath }) });
    if (Array.isArray(data.inbox)) state.inboxFiles = data.inbox;
    if (Array.isArray(data.messages)) state.messages = data.messages;
    state.analyzingInboxRelPath = "";
    renderAll();
    showToast("资料 AI 拆解完成，摘要与核心要点已记录在资料下方", 4200);
  } catch (e) {
    showToast("AI 拆解失败：" + errText(e), 4500);
  } finally {
    if (state.analyzingInboxRelPath) {
      state.analyzingInboxRelPath = "";
      if (state.currentPage === "notes") renderMainStage();
    }
  }
}

function inboxDigestText(f) {
  const parts = [];
  if (trimText(f.summary)) parts.push("【核心摘要】\n" + trimText(f.summary));
  const points = list(f.keyPoints);
  if (points.length) parts.push("【关键要点】\n" + points.map((p) => "- " + p).join("\n"));
  if (trimText(f.details)) parts.push("【完整拆解】\n" + trimText(f.details));
  return parts.length ? parts.join("\n\n") : String(f.name || "");
}

async function copyInboxDigest(relPath) {
  const f = inboxFileByRelPath(relPath);
  if (!f) return;
  try {
    await copyText(inboxDigestText(f));
    showToast("资料摘要已复制");
  } catch (e) {
    showToast(errText(e));
  }
}
