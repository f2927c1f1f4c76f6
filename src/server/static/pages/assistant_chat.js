// The assistant pane's conversation: the chat feed with its action and
// memory cards, sending commands from both boxes, the reply buttons, a new
// topic, the daily brief and attachments.

const USER_MODE_LABEL = { voice: "语音指令" };
const ASSISTANT_MODE_LABEL = {
  voice: "语音",
  wechat: "微信",
  feishu: "飞书",
  brief: "简报",
  job: "巡检",
  note: "归档",
  file: "附件",
  text: "网页",
};
const ACTION_CHANNEL_LABEL = { wechat: "微信", feishu: "飞书", all: "微信与飞书" };

// ---------------------------------------------------------------------------
// Chat feed
// ---------------------------------------------------------------------------

function renderWelcomeBubble() {
  const id = getBotIdentity();
  const lines = [
    "你好 " + id.ownerName + "，你可以随时点击顶部麦克风或按 ⌘K 发指令：",
    "• 新增事项并自动归入四象限与时间看板",
    "• 口述某项进展、卡点或已完成里程碑",
    "• 让我直接发消息到你的微信或飞书，或结合挂载资料分析",
  ];
  return (
    '<div class="chat-msg assistant chat-welcome"><div class="chat-bubble">' +
    '<div class="chat-head">' +
    renderBotAvatar(18, id) +
    '<span class="chat-name">' +
    esc(id.botName) +
    '</span><span class="chat-mode">就绪</span></div>' +
    '<div class="chat-body">' +
    lines.map(esc).join("<br>") +
    "</div></div></div>"
  );
}

function isActionSelected(messageId, index) {
  const unticked = state.actionSelections[String(messageId)];
  return !(unticked && unticked[index] === false);
}

function setActionSelected(messageId, index, selected) {
  const key = String(messageId);
  const unticked = state.actionSelections[key] || {};
  if (selected) delete unticked[index];
  else unticked[index] = false;
  state.actionSelections[key] = unticked;
}

function renderActionCard(m) {
  const actions = list(m.actions);
  const applied = Number(m.applied) || 0;
  const msgId = esc(String(m.id));
  const rows = actions
    .map((a, i) => {
      const act = a || {};
      const detail = [];
      if (act.channel) detail.push("目标：" + (ACTION_CHANNEL_LABEL[act.channel] || act.channel));
      if (act.quad) detail.push(String(act.quad).toUpperCase());
      if (act.sector) detail.push(act.sector);
      if (act.owner) detail.push(act.owner);
      if (act.dueDate || act.due) detail.push(act.dueDate || act.due);
      const extras = [];
      if (act.message) extras.push("发送正文：" + act.message);
      if (act.progress) extras.push("进展：" + act.progress);
      if (act.doneItem) extras.push("新增已落地里程碑：" + act.doneItem);
      return (
        '<label class="action-row">' +
        '<input type="checkbox" class="action-check" data-msg-id="' +
        msgId +
        '" data-index="' +
        num(i) +
        '" onchange="setActionSelected(' +
        jsArg(m.id) +
        ", " +
        num(i) +
        ', this.checked)"' +
        (isActionSelected(m.id, i) ? " checked" : "") +
        (applied !== 0 ? " disabled" : "") +
        ">" +
        '<span class="action-main"><span class="tag action-type">' +
        esc(ACTION_TYPE_LABEL[act.type] || act.type) +
        '</span> <strong class="action-title">' +
        esc(act.summary || act.title) +
        "</strong>" +
        (detail.length ? '<span class="action-detail">' + esc(detail.join(" · ")) + "</span>" : "") +
        extras.map((x) => '<span class="action-extra">' + esc(x) + "</span>").join("") +
        "</span></label>"
      );
    })
    .join("");
  let foot;
  if (applied === 0) {
    foot =
      '<button type="button" class="btn btn-primary btn-sm btn-apply" onclick="applyMessageActions(' +
      jsArg(m.id) +
      ')">确认执行</button>';
  } else if (applied === 1) {
    foot = '<span class="action-state applied">已执行</span>';
    if (m.canUndo) {
      foot +=
        '<button type="button" class="btn btn-ghost btn-sm btn-undo" onclick="undoMessageActions(' +
        jsArg(m.id) +
        ')">撤销</button>';
    }
  } else {
    foot = '<span class="action-state undone">已撤销</span>';
  }
  return (
    '<div class="action-card"><div class="action-card-head">建议帮你执行 ' +
    num(actions.length) +
    " 项操作</div>" +
    rows +
    '<div class="action-foot">' +
    foot +
    "</div></div>"
  );
}

function renderMemoryCard(m) {
  const rows = list(m.memorySuggestions)
    .map((s, i) => {
      const sug = s || {};
      const button = sug.saved
        ? '<span class="mem-saved">已存入</span>'
        : '<button type="button" class="btn btn-ghost btn-sm btn-save-mem" onclick="saveMemorySuggestion(' +
          jsArg(m.id) +
          ", " +
          num(i) +
          ')">存入记忆</button>';
      return (
        '<div class="memory-row"><span class="tag mem-tag">' +
        esc(MEM_CAT_LABEL[sug.category] || "背景") +
        '</span><span class="mem-text"><strong class="mem-title">' +
        esc(sug.title) +
        '</strong>：<span class="mem-content">' +
        esc(sug.content) +
        "</span></span>" +
        button +
        "</div>"
      );
    })
    .join("");
  return '<div class="memory-card"><div class="memory-card-head">识别到可沉淀的长期记忆</div>' + rows + "</div>";
}

function renderChatMessage(m, identity) {
  if (m.inputMode === "topic_break" || m.role === "system") {
    return '<div class="chat-divider"><span>开启新话题 · ' + esc(fmtTime(m.createdAt)) + "</span></div>";
  }
  if (m.role === "user") {
    return (
      '<div class="chat-msg user"><div class="chat-bubble"><div class="chat-head">' +
      '<span class="chat-mode">' +
      esc(USER_MODE_LABEL[m.inputMode] || "文字指令") +
      '</span><span class="chat-time">' +
      esc(fmtTime(m.createdAt)) +
      '</span></div><div class="chat-body">' +
      esc(m.content) +
      "</div></div></div>"
    );
  }
  const tools = list(m.usedTools);
  const chips = tools.length
    ? '<div class="tool-chips">' +
      tools
        .map((tool) => {
          const name = isObject(tool) ? tool.name || tool.id : tool;
          return '<span class="tool-chip"><svg class="ico"><use href="#ico-plug"></use></svg>' + esc(name) + "</span>";
        })
        .join("") +
      "</div>"
    : "";
  return (
    '<div class="chat-msg assistant"><div class="chat-bubble"><div class="chat-head">' +
    renderBotAvatar(22, identity) +
    '<span class="chat-name">' +
    esc(identity.botName) +
    '</span> · <span class="chat-mode">' +
    esc(ASSISTANT_MODE_LABEL[m.inputMode] || "对话") +
    '</span><span class="chat-time">' +
    esc(fmtTime(m.createdAt)) +
    "</span></div>" +
    chips +
    '<div class="chat-body md">' +
    renderMarkdownHtml(m.content) +
    "</div>" +
    (list(m.actions).length ? renderActionCard(m) : "") +
    (list(m.memorySuggestions).length ? renderMemoryCard(m) : "") +
    "</div></div>"
  );
}

function renderLiveProgressRow() {
  const lp = state.liveProgress;
  return (
    '<div class="chat-msg live-progress" aria-live="polite"><div class="chat-bubble"><div class="chat-head">' +
    '<span class="live-dot"></span><span class="live-channel">' +
    esc(LIVE_CHANNEL_LABEL[lp.channel] || "实时处理中") +
    '</span><span class="chat-time" id="live-progress-elapsed">' +
    esc(liveElapsedText()) +
    '</span></div><div class="chat-body" id="live-progress-text">' +
    esc(lp.text) +
    '</div><div id="live-progress-preview" class="md' +
    (lp.preview ? "" : " hidden") +
    '">' +
    renderMarkdownHtml(lp.preview) +
    "</div></div></div>"
  );
}

function renderChatFeed() {
  const feed = byId("chat-feed");
  if (!feed) return;
  const msgs = list(state.messages);
  const lp = state.liveProgress;
  const showLive = !!(lp && (lp.text || lp.preview));
  if (!msgs.length && !showLive) {
    feed.innerHTML = renderWelcomeBubble();
  } else {
    const identity = getBotIdentity();
    feed.innerHTML =
      msgs
        .filter(isObject)
        .map((m) => renderChatMessage(m, identity))
        .join("") + (showLive ? renderLiveProgressRow() : "");
  }
  feed.scrollTop = feed.scrollHeight;
}

// ---------------------------------------------------------------------------
// Commands and reply buttons
// ---------------------------------------------------------------------------

function setSendButtonsBusy(busy) {
  for (const id of ["cmd-send-btn", "pane-send-btn"]) {
    const btn = byId(id);
    if (!btn) continue;
    btn.disabled = !!busy;
    btn.textContent = busy ? tr("cmd.thinking", null, "思考中...") : tr("cmd.send", null, "发送");
  }
}

function commandBox(source) {
  return byId(source === "pane" ? "pane-chat-input" : "command-input");
}

async function submitCommand(forcedMode, sourceBox) {
  if (state.busyCommand) return;
  const source = sourceBox === "pane" ? "pane" : "top";
  const mode = typeof forcedMode === "string" && forcedMode ? forcedMode : "text";
  if ((state.voiceActive || state.voiceStarting) && (state.voiceTarget === "command" || state.voiceTarget === "pane")) {
    stopVoiceCapture(true);
  }
  const input = commandBox(source);
  if (!input) return;
  const text = input.value.trim();
  if (!text) return;

  openAssistantPane();
  state.busyCommand = true;
  setSendButtonsBusy(true);
  const refs = list(state.attachedContextRefs[source]).map((r) => ({
    kind: r.kind,
    id: String(r.id),
    label: r.label,
  }));
  const prefix = refs.length ? "[已引用: " + refs.map((r) => "@" + r.label).join(", ") + "] " : "";
  const optimistic = {
    id: -Date.now(),
    role: "user",
    inputMode: mode,
    content: prefix + text,
    actions: [],
    createdAt: new Date().toISOString(),
  };
  state.messages.push(optimistic);
  setLiveProgress("正在发送指令至本地引擎…", mode, "thinking");
  input.value = "";
  state.attachedContextRefs[source] = [];
  renderContextRefBar(source);
  closeMentionPopover();

  try {
    const data = await api("/api/assistant/command", {
      method: "POST",
      body: JSON.stringify({ message: text, inputMode: mode, contextRefs: refs }),
    });
    clearLiveProgress();
    const stored = [data.userMessage, data.assistantMessage].filter(isObject);
    const at = state.messages.indexOf(optimistic);
    if (at >= 0) state.messages.splice(at, 1, ...stored);
    else state.messages.push(...stored);
    takeAnswerLists(data, ["tasks", "stats", "recentUpdates", "memories", "reminders"]);
    if (Array.isArray(data.sectors)) {
      state.sectors = data.sectors;
      populateSectorSelects();
    }
    if (Array.isArray(data.projects)) {
      state.projects = data.projects;
      populateProjectSelects();
    }
    renderAll();
    const appliedCount = isObject(data.applyResult) ? Number(data.applyResult.appliedCount) || 0 : 0;
    if (appliedCount > 0) showToast("Orvi 已帮你执行 " + appliedCount + " 项操作");
    else if (data.fallback === true) showToast("AI 引擎暂不可用，已切换本地规则兜底", 3600);
  } catch (e) {
    clearLiveProgress();
    const at = state.messages.indexOf(optimistic);
    if (at >= 0) state.messages.splice(at, 1);
    renderChatFeed();
    showToast("指令处理失败：" + errText(e), 4000);
  } finally {
    state.busyCommand = false;
    setSendButtonsBusy(false);
  }
}

function sendChatPreset(text) {
  const input = byId("pane-chat-input");
  if (!input) return;
  input.value = text == null ? "" : String(text);
  submitCommand("text", "pane");
}

const REPLY_LISTS = ["tasks", "stats", "recentUpdates", "messages", "sectors", "projects", "memories", "reminders"];

function afterReplyLists(data) {
  takeAnswerLists(data, REPLY_LISTS);
  if (Array.isArray(data.sectors)) populateSectorSelects();
  if (Array.isArray(data.projects)) {
    reconcileSelectedProject();
    populateProjectSelects();
  }
  renderAll();
}

async function applyMessageActions(messageId) {
  const sel = 'input.action-check[data-msg-id="' + String(messageId).replace(/["\\]/g, "\\$&") + '"]';
  // A message may be drawn twice (the feed and a project's proposals); each
  // index counts once.
  const selected = Array.from(
    new Set(
      Array.from(document.querySelectorAll(sel))
        .filter((box) => box.checked)
        .map((box) => Number(box.getAttribute("data-index")))
    )
  );
  if (!selected.length) {
    showToast("请至少勾选一条变更");
    return;
  }
  try {
    const data = await api("/api/assistant/messages/" + encodeURIComponent(messageId) + "/apply", {
      method: "POST",
      body: JSON.stringify({ selectedIndices: selected }),
    });
    afterReplyLists(data);
    const count = Number(data.appliedCount) || 0;
    const sends = list(data.results).filter((r) => isObject(r) && r.type === "send_channel_message");
    if (sends.length) {
      // Only a confirmed push counts as sent; a result without the mark never left.
      const failed = sends.find((r) => r.sent !== true);
      if (failed) showToast("通道推送失败：" + (failed.error || "未知错误"), 4500);
      else showToast("已执行 " + count + " 项操作，通道消息已发出");
    } else {
      showToast("已写入 " + count + " 项变更");
    }
  } catch (e) {
    showToast(errText(e), 3500);
  }
}

async function undoMessageActions(messageId) {
  try {
    const data = await api("/api/assistant/messages/" + encodeURIComponent(messageId) + "/undo", { method: "POST" });
    afterReplyLists(data);
    showToast("已撤销回滚该次变更");
  } catch (e) {
    showToast(errText(e), 3500);
  }
}

async function saveMemorySuggestion(messageId, index) {
  try {
    const data = await api("/api/assistant/messages/" + encodeURIComponent(messageId) + "/save-suggestion", {
      method: "POST",
      body: JSON.stringify({ index: Number(index) || 0 }),
    });
    takeAnswerLists(data, ["memories", "messages", "stats"]);
    renderAll();
    showToast("已存入个人长期记忆库");
  } catch (e) {
    showToast(errText(e), 4000);
  }
}

async function startNewChatTopic() {
  if (state.busyCommand) {
    showToast("当前指令正在处理中，请稍后再开启新话题", 2600);
    return;
  }
  const btn = byId("btn-new-topic");
  if (btn) btn.disabled = true;
  try {
    const data = await api("/api/assistant/new-topic", { method: "POST", body: "{}" });
    takeList(data, "messages");
    if (isObject(data.engine)) state.engine = data.engine;
    state.attachedContextRefs.top = [];
    state.attachedContextRefs.pane = [];
    renderContextRefBar("top");
    renderContextRefBar("pane");
    renderChatFeed();
    renderEngineStatus();
    const input = byId("pane-chat-input");
    if (input) input.focus();
    showToast("已开启新话题，短期上下文与底层推理会话已重置");
  } catch (e) {
    showToast("开启新话题失败：" + errText(e), 3500);
  } finally {
    if (btn) btn.disabled = false;
  }
}

async function runDailyBrief() {
  if (state.busyBrief) return;
  state.busyBrief = true;
  if (state.currentPage === "overview") renderMainStage();
  showToast("正在结合待办、记忆与挂载资料生成今日简报...");
  try {
    const data = await api("/api/assistant/brief", { method: "POST" });
    if (isObject(data.assistantMessage)) {
      state.messages.push(data.assistantMessage);
      renderChatFeed();
    }
    if (state.currentPage === "overview") {
      renderMainStage();
    } else {
      // Shown for this page view only: the stored pane state stays as it was.
      const shell = appShell();
      if (shell) shell.classList.remove("assistant-collapsed");
    }
    showToast("今日简报已更新");
  } catch (e) {
    showToast("生成简报失败：" + errText(e), 3500);
  } finally {
    state.busyBrief = false;
    if (state.currentPage === "overview") renderMainStage();
  }
}

async function handleChatFileUpload(event) {
  const input = (event && event.target) || byId("pane-file-input");
  const file = input && input.files && input.files[0];
  // Reset at once so that choosing the same file again fires another change.
  if (input) input.value = "";
  if (!file || state.uploadingChatFile || state.busyCommand) return;
  openAssistantPane();
  const pane = byId("pane-chat-input");
  const extra = pane ? pane.value.trim() : "";
  state.uploadingChatFile = true;
  state.busyCommand = true;
  setLiveProgress("正在上传并分析「" + file.name + "」…", "file", "thinking");
  if (pane) pane.value = "";
  try {
    const form = new FormData();
    form.append("file", file, file.name);
    if (extra) form.append("message", extra);
    const res = await fetch("/api/assistant/upload", { method: "POST", body: form });
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (!isObject(data)) data = {};
    if (!res.ok) throw new Error(typeof data.error === "string" && data.error ? data.error : "HTTP " + res.status);
    clearLiveProgress();
    if (isObject(data.userMessage) && isObject(data.assistantMessage)) {
      state.messages.push(data.userMessage, data.assistantMessage);
    }
    takeAnswerLists(data, ["tasks", "stats", "recentUpdates", "memories", "reminders"]);
    if (Array.isArray(data.inbox)) state.inboxFiles = data.inbox;
    renderAll();
    showToast("附件「" + file.name + "」已归档至本机收件箱并完成分析");
  } catch (e) {
    clearLiveProgress();
    showToast("附件分析失败：" + errText(e), 4500);
  } finally {
    state.uploadingChatFile = false;
    state.busyCommand = false;
  }
}
