// A project's autopilot: its scheduled jobs (created from templates or by
// hand, edited, paused, deleted and run on request), the reports of their
// runs, and the action proposals the runs left for the owner to approve.

const PROJECT_JOB_TEMPLATES = [
  {
    key: "growth",
    label: "每日数据与转化巡检",
    name: "每日运营与流量巡检",
    scheduleKind: "daily",
    scheduleExpr: "08:30",
    notifyChannels: "all",
    prompt:
      "检查本项目的访问数据、下载/转化趋势与近期反馈（如已连 Umami / 邮箱 / 挂载文档请读取真实数据），提炼 2 条最值得推进的优化洞察，并生成对应的可执行待办提案。",
  },
  {
    key: "inbox",
    label: "客户邮件与日程跟进",
    name: "未读邮件与客户跟进巡检",
    scheduleKind: "daily",
    scheduleExpr: "09:00",
    notifyChannels: "feishu",
    prompt:
      "结合已连接的个人邮箱与飞书日历，排查与本项目相关的未回复邮件、日程冲突或即将到期的外部承诺，给出优先跟进顺序，并在必要时起草外发回复提案（等我确认后再发送）。",
  },
  {
    key: "weekly_eng",
    label: "每周进展与阻塞复盘",
    name: "每周研发进展与排期复盘",
    scheduleKind: "weekly",
    scheduleExpr: "fri:16:30",
    notifyChannels: "all",
    prompt:
      "梳理本项目本周已完成待办、滞留未推进项与阻塞卡点（如已连 GitHub/PMS 请核对最新状态），产出一份简明周报，并提出下周 Top 3 高优排期与待办调整提案。",
  },
];

const JOB_NOTIFY_LABEL = {
  all: "全部已连通道",
  feishu: "飞书 / Lark",
  wechat: "微信",
  telegram: "Telegram",
  slack: "Slack",
  none: "仅看板留存",
};

const JOB_SCHEDULE_KINDS = [
  ["daily", "每日定点（daily）"],
  ["weekly", "每周定点（weekly）"],
  ["interval_hours", "每隔 N 小时（interval_hours）"],
  ["manual", "仅手动试跑（manual）"],
];

const JOB_SCHEDULE_DEFAULTS = {
  daily: { value: "08:30", placeholder: "HH:MM，例如 08:30" },
  weekly: { value: "fri:16:30", placeholder: "mon~sun:HH:MM，例如 fri:16:30" },
  interval_hours: { value: "6", placeholder: "小时数（1~168），例如 6" },
  manual: { value: "", placeholder: "仅手动触发，无需填写" },
};

const WEEKDAY_LABEL = { mon: "周一", tue: "周二", wed: "周三", thu: "周四", fri: "周五", sat: "周六", sun: "周日" };

// The jobs this page is running through its own request. A mark set from a
// jobs answer alone is cleared by the next answer that no longer lists the
// job, so a run the scheduler started does not stay "running" for ever.
const jobRunRequests = new Set();

function jobsUrl(projectId) {
  return "/api/projects/" + encodeURIComponent(projectId) + "/jobs";
}

function jobUrl(jobId) {
  return "/api/project-jobs/" + encodeURIComponent(jobId);
}

function formatProjectJobSchedule(job) {
  const kind = job.scheduleKind;
  const expr = trimText(job.scheduleExpr);
  switch (kind) {
    case "manual":
      return "仅手动触发";
    case "daily":
      return "每日 " + (expr || "08:30");
    case "interval_hours":
      return "每 " + (expr || "6") + " 小时";
    case "weekly": {
      const [day, ...rest] = (expr || "mon:09:00").split(":");
      return "每" + (WEEKDAY_LABEL[day] || day) + " " + (rest.join(":") || "09:00");
    }
    default:
      return expr;
  }
}

function shownProjectIs(projectId) {
  return state.currentPage === "projects" && state.activeProjectId === projectId;
}

function redrawJobsOf(projectId) {
  if (shownProjectIs(projectId)) renderMainStage();
}

async function loadProjectJobs(projectId, silent) {
  if (!projectId || projectId === NO_PROJECT) return;
  try {
    const data = await api(jobsUrl(projectId));
    const jobs = list(data.jobs).filter(isObject);
    state.projectJobsCache[projectId] = {
      jobs,
      runs: list(data.runs).filter(isObject),
      pendingMessages: list(data.pendingMessages).filter(isObject),
      loadedAt: Date.now(),
    };
    const listed = new Set(list(data.runningJobIds).map(String));
    for (const job of jobs) {
      if (listed.has(job.id)) state.runningJobIds[job.id] = true;
      else if (!jobRunRequests.has(job.id)) delete state.runningJobIds[job.id];
    }
    redrawJobsOf(projectId);
  } catch (e) {
    if (!silent) showToast("加载项目定时任务失败：" + errText(e));
  }
}

function cachedJob(projectId, jobId) {
  const cached = state.projectJobsCache[projectId];
  return cached ? list(cached.jobs).find((j) => j.id === jobId) || null : null;
}

function openProjectJobForm(projectId, jobId, templateKey) {
  const job = jobId ? cachedJob(projectId, jobId) : null;
  const template = PROJECT_JOB_TEMPLATES.find((t0) => t0.key === templateKey);
  const from = job || template || { name: "", scheduleKind: "daily", scheduleExpr: "08:30", notifyChannels: "all", prompt: "" };
  state.projectJobForm = {
    projectId,
    editingId: job ? job.id : "",
    name: from.name || "",
    scheduleKind: from.scheduleKind || "daily",
    scheduleExpr: from.scheduleExpr || "",
    notifyChannels: from.notifyChannels || "all",
    prompt: from.prompt || "",
    enabled: true,
  };
  renderMainStage();
  const name = byId("pj-name");
  if (name) name.focus();
}

function closeProjectJobForm() {
  state.projectJobForm = null;
  renderMainStage();
}

// Typing goes into the form's state, so that a redraw (an event, a reload)
// keeps it.
function setProjectJobFormField(key, value) {
  if (state.projectJobForm) state.projectJobForm[key] = value;
}

function onJobScheduleKindChange(kind) {
  const defaults = JOB_SCHEDULE_DEFAULTS[kind] || JOB_SCHEDULE_DEFAULTS.daily;
  setProjectJobFormField("scheduleKind", kind);
  setProjectJobFormField("scheduleExpr", defaults.value);
  const expr = byId("pj-expr");
  if (!expr) return;
  expr.value = defaults.value;
  expr.placeholder = defaults.placeholder;
  expr.disabled = kind === "manual";
}

let savingProjectJob = false;

async function submitProjectJobForm(event, projectId) {
  if (event) event.preventDefault();
  const form = state.projectJobForm;
  if (!form || savingProjectJob) return;
  const name = trimText(form.name);
  const prompt = trimText(form.prompt);
  if (!name || !prompt) {
    showToast("请填写任务名称和 AI 执行指令");
    return;
  }
  const kind = form.scheduleKind || "daily";
  const body = {
    name,
    scheduleKind: kind,
    // A manual job has no expression, whatever an edited one stored.
    scheduleExpr: kind === "manual" ? "" : trimText(form.scheduleExpr),
    notifyChannels: form.notifyChannels || "all",
    prompt,
    enabled: true,
  };
  savingProjectJob = true;
  const submit = byId("pj-submit");
  if (submit) submit.disabled = true;
  try {
    if (form.editingId) {
      await api(jobUrl(form.editingId), { method: "PATCH", body: JSON.stringify(body) });
      showToast("项目定时任务已更新");
    } else {
      await api(jobsUrl(projectId), { method: "POST", body: JSON.stringify(body) });
      showToast("项目定时任务已创建并加入后台调度");
    }
    state.projectJobForm = null;
    renderMainStage();
    loadProjectJobs(projectId, false);
  } catch (e) {
    showToast(errText(e), 4500);
  } finally {
    savingProjectJob = false;
    const again = byId("pj-submit");
    if (again) again.disabled = false;
  }
}

async function toggleProjectJobEnabled(projectId, jobId, enabled) {
  try {
    await api(jobUrl(jobId), { method: "PATCH", body: JSON.stringify({ enabled: !!enabled }) });
    showToast(enabled ? "已开启定时任务" : "已暂停定时任务");
    loadProjectJobs(projectId, true);
  } catch (e) {
    showToast(errText(e), 4000);
    // The box shows what was tried; the page shows what holds.
    redrawJobsOf(projectId);
  }
}

async function deleteProjectJob(projectId, jobId) {
  if (!window.confirm("确定删除该定时任务及其运行历史吗？")) return;
  try {
    await api(jobUrl(jobId), { method: "DELETE" });
    showToast("已删除定时任务");
    loadProjectJobs(projectId, true);
  } catch (e) {
    showToast(errText(e), 4000);
  }
}

async function runProjectJobNow(projectId, jobId) {
  if (state.runningJobIds[jobId]) return;
  state.runningJobIds[jobId] = true;
  jobRunRequests.add(jobId);
  redrawJobsOf(projectId);
  showToast("正在运行项目巡检任务并读取关联数据，请稍候...", 4500);
  try {
    // The run happens inside this request and may take as long as the assistant does.
    const data = await api(jobUrl(jobId) + "/run", { method: "POST", body: "{}" });
    jobRunRequests.delete(jobId);
    delete state.runningJobIds[jobId];
    redrawJobsOf(projectId);
    loadProjectJobs(projectId, true);
    const count = isObject(data.run) ? Number(data.run.actionsCount) || 0 : 0;
    showToast(count > 0 ? "巡检完成，生成 " + count + " 项待审批行动提案" : "巡检完成，已生成最新洞察报告", 4500);
  } catch (e) {
    jobRunRequests.delete(jobId);
    delete state.runningJobIds[jobId];
    redrawJobsOf(projectId);
    showToast("执行失败：" + errText(e), 5000);
  }
}

// The proposal's boxes and the same message's boxes in the chat feed are
// one choice: applying reads every box of the message.
function setProposalActionSelected(messageId, index, selected) {
  setActionSelected(messageId, index, selected);
  const sel =
    'input.action-check[data-msg-id="' + String(messageId).replace(/["\\]/g, "\\$&") + '"][data-index="' + index + '"]';
  document.querySelectorAll(sel).forEach((box) => {
    box.checked = !!selected;
  });
}

async function applyProjectJobProposal(projectId, messageId) {
  await applyMessageActions(messageId);
  loadProjectJobs(projectId, true);
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function renderToolChips(tools) {
  const names = list(tools).map((tool) => (isObject(tool) ? tool.name || tool.id : tool)).filter(Boolean);
  if (!names.length) return "";
  return (
    '<div class="tool-chips">' +
    names.map((n) => '<span class="tool-chip"><svg class="ico"><use href="#ico-plug"></use></svg>' + esc(n) + "</span>").join("") +
    "</div>"
  );
}

function renderProposalAction(m, a, i) {
  const act = isObject(a) ? a : {};
  const detail = [];
  if (act.quad) detail.push(quadCode(act.quad));
  if (act.sector) detail.push(act.sector);
  if (act.owner) detail.push(act.owner);
  if (act.dueDate || act.due) detail.push(act.dueDate || act.due);
  return (
    '<label class="proposal-action"><input type="checkbox" class="action-check" data-msg-id="' +
    esc(String(m.id)) +
    '" data-index="' +
    i +
    '"' +
    (isActionSelected(m.id, i) ? " checked" : "") +
    ' onchange="setProposalActionSelected(' +
    jsArg(m.id) +
    ", " +
    i +
    ', this.checked)"><span class="proposal-action-main"><span class="tag action-type">' +
    esc(ACTION_TYPE_LABEL[act.type] || act.type) +
    '</span><strong class="action-title">' +
    esc(act.summary || act.title) +
    "</strong>" +
    (detail.length ? '<span class="action-detail">' + esc(detail.join(" · ")) + "</span>" : "") +
    (act.message ? '<span class="action-extra">' + esc("外发预览：" + act.message) + "</span>" : "") +
    "</span></label>"
  );
}

function renderProposalCard(projectId, m) {
  const actions = list(m.actions);
  return (
    '<div class="proposal-card"><div class="proposal-head"><span class="proposal-title">' +
    esc("待你审批 · 共 " + actions.length + " 项建议动作") +
    '</span><span class="proposal-time">' +
    esc(fmtTime(m.createdAt)) +
    "</span></div>" +
    renderToolChips(m.usedTools) +
    '<div class="proposal-content md">' +
    renderMarkdownHtml(m.content) +
    '</div><div class="proposal-actions">' +
    actions.map((a, i) => renderProposalAction(m, a, i)).join("") +
    '</div><div class="proposal-foot"><button type="button" class="btn btn-primary btn-sm" onclick="applyProjectJobProposal(' +
    jsArg(projectId) +
    ", " +
    jsArg(m.id) +
    ')">一键确认执行</button></div></div>'
  );
}

function jobStatusTag(job) {
  if (state.runningJobIds[job.id]) return '<span class="job-status running">运行中…</span>';
  if (job.lastStatus === "ok") return '<span class="job-status ok">上次成功</span>';
  if (job.lastStatus === "error") return '<span class="job-status error">上次异常</span>';
  return '<span class="job-status">待首次运行</span>';
}

function renderJobCard(projectId, job) {
  const pid = jsArg(projectId);
  const jid = jsArg(job.id);
  const running = !!state.runningJobIds[job.id];
  return (
    '<div class="job-card' +
    (job.enabled ? "" : " paused") +
    '" data-job-id="' +
    esc(job.id) +
    '"><div class="job-head"><input type="checkbox" class="job-enabled" title="启用或暂停此定时任务" aria-label="' +
    esc("启用或暂停此定时任务：" + (job.name || "")) +
    '"' +
    (job.enabled ? " checked" : "") +
    ' onchange="toggleProjectJobEnabled(' +
    pid +
    ", " +
    jid +
    ', this.checked)"><span class="job-name">' +
    esc(job.name) +
    '</span><span class="tag job-schedule">' +
    esc(formatProjectJobSchedule(job)) +
    '</span><span class="tag job-notify">' +
    esc(JOB_NOTIFY_LABEL[job.notifyChannels] || job.notifyChannels) +
    "</span>" +
    jobStatusTag(job) +
    '<span class="job-tools"><button type="button" class="btn btn-sm job-run"' +
    (running ? " disabled" : "") +
    ' onclick="runProjectJobNow(' +
    pid +
    ", " +
    jid +
    ')">' +
    (running ? "执行中…" : "立即运行") +
    '</button><button type="button" class="btn btn-sm btn-ghost job-edit" onclick="openProjectJobForm(' +
    pid +
    ", " +
    jid +
    ')">编辑</button><button type="button" class="icon-btn sm danger job-delete" title="删除任务" aria-label="' +
    esc("删除任务：" + (job.name || "")) +
    '" onclick="deleteProjectJob(' +
    pid +
    ", " +
    jid +
    ')"><svg class="ico"><use href="#ico-trash"></use></svg></button></span></div><div class="job-prompt">' +
    esc(job.prompt) +
    "</div>" +
    (job.lastSummary
      ? '<div class="job-last">' + esc("最近产出（" + fmtTime(job.lastRunAt) + "）：" + job.lastSummary) + "</div>"
      : "") +
    (job.lastError ? '<div class="job-error">' + esc("错误：" + job.lastError) + "</div>" : "") +
    "</div>"
  );
}

function renderJobForm(projectId) {
  const form = state.projectJobForm;
  const editing = !!form.editingId;
  const defaults = JOB_SCHEDULE_DEFAULTS[form.scheduleKind] || JOB_SCHEDULE_DEFAULTS.daily;
  const notify = Object.keys(JOB_NOTIFY_LABEL).map((k) => [k, JOB_NOTIFY_LABEL[k]]);
  const input = (key) => 'oninput="setProjectJobFormField(' + jsArg(key) + ', this.value)"';
  return (
    '<form class="job-form panel" onsubmit="submitProjectJobForm(event, ' +
    jsArg(projectId) +
    ')"><div class="panel-head"><h4 class="panel-title">' +
    (editing ? "编辑项目定时任务" : "新建项目定时任务") +
    '</h4><div class="panel-links"><button type="button" class="link-btn" onclick="closeProjectJobForm()">取消</button></div></div>' +
    '<div class="form-grid"><label class="field"><span class="field-label">任务名称 *</span><input id="pj-name" type="text" autocomplete="off" placeholder="例如：每日流量与转化巡检" value="' +
    esc(form.name) +
    '" ' +
    input("name") +
    '></label><label class="field"><span class="field-label">完成后推送通知</span><select id="pj-notify" onchange="setProjectJobFormField(\'notifyChannels\', this.value)">' +
    optionsHtml(notify, form.notifyChannels) +
    '</select></label><label class="field"><span class="field-label">调度频率</span><select id="pj-kind" onchange="onJobScheduleKindChange(this.value)">' +
    optionsHtml(JOB_SCHEDULE_KINDS, form.scheduleKind) +
    '</select></label><label class="field"><span class="field-label">触发时间 / 周期</span><input id="pj-expr" type="text" autocomplete="off" placeholder="' +
    esc(form.scheduleKind === "manual" ? defaults.placeholder : "daily: 08:30 | weekly: fri:16:30 | interval: 6") +
    '" value="' +
    esc(form.scheduleKind === "manual" ? "" : form.scheduleExpr) +
    '"' +
    (form.scheduleKind === "manual" ? " disabled" : "") +
    " " +
    input("scheduleExpr") +
    '></label></div><label class="field"><span class="field-label">巡检与提案指令 *（自动关联本项目目标、待办、记忆与已连 MCP 工具）</span><textarea id="pj-prompt" rows="3" placeholder="例如：检查本项目相关未读邮件与最新流量数据，提炼 2 条高优改进建议并生成待审批待办。" ' +
    input("prompt") +
    ">" +
    esc(form.prompt) +
    '</textarea></label><div class="form-actions"><button type="submit" id="pj-submit" class="btn btn-primary btn-sm">' +
    (editing ? "保存修改" : "创建并启用定时任务") +
    '</button><button type="button" class="btn btn-sm" onclick="closeProjectJobForm()">取消</button></div></form>'
  );
}

function renderRunCard(run) {
  const ok = run.status === "ok";
  const count = Number(run.actionsCount) || 0;
  const summary = [
    ok ? "完成" : "异常",
    run.jobName || "定时任务",
    run.trigger === "schedule" ? "定时触发" : "手动试跑",
  ];
  if (count > 0) summary.push(count + " 项提案");
  return (
    '<details class="run-card' +
    (ok ? "" : " error") +
    '"><summary><span class="run-status">' +
    esc(summary[0]) +
    '</span><span class="run-job">' +
    esc(summary.slice(1).join(" · ")) +
    '</span><span class="run-time">' +
    esc(fmtTime(run.finishedAt || run.startedAt)) +
    '</span></summary><div class="run-body">' +
    renderToolChips(run.usedTools) +
    '<div class="md">' +
    renderMarkdownHtml(run.report || run.summary) +
    "</div>" +
    (run.error ? '<div class="job-error">' + esc("错误信息：" + run.error) + "</div>" : "") +
    "</div></details>"
  );
}

function renderProjectAutopilotTabHtml(project) {
  const cached = state.projectJobsCache[project.id];
  if (!cached) {
    return '<div class="muted-note">' + esc("正在加载「" + project.name + "」的定时任务与待审批提案…") + "</div>";
  }
  const pid = jsArg(project.id);
  const pending = list(cached.pendingMessages);
  const jobs = list(cached.jobs);
  const runs = list(cached.runs);
  const form = state.projectJobForm && state.projectJobForm.projectId === project.id ? renderJobForm(project.id) : "";
  const templates = PROJECT_JOB_TEMPLATES.map(
    (t0) =>
      '<button type="button" class="chip-btn" onclick="openProjectJobForm(' +
      pid +
      ", '', " +
      jsArg(t0.key) +
      ')">' +
      esc("+ " + t0.label) +
      "</button>"
  ).join("");
  return (
    '<section class="panel"><div class="panel-head"><h3 class="panel-title">待审批行动提案（' +
    pending.length +
    '）</h3><div class="panel-links"><button type="button" class="btn btn-sm" onclick="loadProjectJobs(' +
    pid +
    ', false)">刷新</button></div></div>' +
    (pending.length
      ? '<div class="proposal-list">' + pending.map((m) => renderProposalCard(project.id, m)).join("") + "</div>"
      : '<div class="muted-note">当前没有待审批提案。所有定时任务产出的新建待办、改期或外发消息草稿都会先汇总在这里，绝不未经确认自动外发。</div>') +
    '</section><section class="panel"><div class="panel-head"><h3 class="panel-title">项目定时任务（' +
    jobs.length +
    '）</h3><div class="panel-links"><button type="button" class="btn btn-sm" onclick="openProjectJobForm(' +
    pid +
    ')"><svg class="ico"><use href="#ico-plus"></use></svg>自定义任务</button></div></div><div class="chip-row templates"><span class="chip-row-label">快捷模板：</span>' +
    templates +
    "</div>" +
    form +
    (jobs.length
      ? '<div class="job-list">' + jobs.map((j) => renderJobCard(project.id, j)).join("") + "</div>"
      : '<div class="muted-note">还没有定时任务：用上方的快捷模板或「自定义任务」，让助理按时检查本项目的数据，并把行动提案汇总到这里等你审批。</div>') +
    '</section><section class="panel"><div class="panel-head"><h3 class="panel-title">近期巡检报告（' +
    runs.length +
    "）</h3></div>" +
    (runs.length
      ? '<div class="run-list">' + runs.map(renderRunCard).join("") + "</div>"
      : '<div class="muted-note">暂无运行记录，配置任务后点「立即运行」即可看到完整洞察报告。</div>') +
    "</section>"
  );
}
