// The overview: the day's cockpit, drawn from `state` alone. Four figure
// cards that open the tasks page, the latest daily brief, the tasks to watch
// today, pending reminders with the two most pressing insights, and the
// projects under way.

const FOCUS_LIMIT = 8;
const OVERVIEW_REMINDERS = 6;
const OVERVIEW_PROJECTS = 6;
const OVERVIEW_INSIGHTS = 2;

function greetingNow() {
  const hour = new Date().getHours();
  if (hour < 12) return "上午好";
  if (hour < 18) return "下午好";
  return "晚上好";
}

function openTasksOf(tasks) {
  return list(tasks).filter((t0) => isObject(t0) && isOpenTask(t0));
}

function inFlightProjects() {
  return list(state.projects).filter((p) => isObject(p) && p.status !== "archived" && p.status !== "completed");
}

function pendingReminders() {
  return list(state.reminders).filter((r) => isObject(r) && (r.status === "fired" || r.status === "pending"));
}

function percentOf(part, whole) {
  const w = Number(whole) || 0;
  return w > 0 ? Math.round(((Number(part) || 0) / w) * 100) : 0;
}

// Every rule that holds over the open tasks adds one card, in this order;
// with none, one card says the pace is healthy.
function buildExecutiveInsights() {
  const open = openTasksOf(state.tasks);
  const titles = (tasks, n) =>
    tasks
      .slice(0, 2)
      .map((t0) => cutChars(t0.title, n))
      .join("；");
  const insights = [];
  const overdue = open.filter((t0) => resolveTaskSchedule(t0).bucket === "overdue");
  if (overdue.length) {
    insights.push({
      level: "danger",
      title: "存在 " + overdue.length + " 项已过期未完成事项",
      body: "建议优先处理或拖入「今日 / 未来 3 天」重新排期：" + titles(overdue, 24),
    });
  }
  const blocked = open.filter((t0) => t0.status === "blocked");
  if (blocked.length) {
    insights.push({
      level: "danger",
      title: blocked.length + " 项处于阻塞卡点",
      body: "需要立刻介入破局：" + titles(blocked, 26),
    });
  }
  const q1 = open.filter((t0) => t0.quad === "q1");
  if (q1.length > 5) {
    insights.push({
      level: "warn",
      title: "Q1 立刻抓事项偏多（当前 " + q1.length + " 项，建议 ≤ 5 项）",
      body: "聚焦纪律提醒：同时抓超过 5 件急件容易失焦，建议把 2 项非本周生死线事项拖入 Q2 排期或 Q3 授权。",
    });
  }
  const ownerless = open.filter((t0) => {
    const owner = trimText(t0.owner);
    return !owner || owner.includes("待指定") || owner.includes("待定");
  });
  if (ownerless.length) {
    insights.push({
      level: "warn",
      title: "仍有 " + ownerless.length + " 项未指定真名责任人",
      body: "无唯一真名 Owner 的业务线极易停滞：" + titles(ownerless, 26),
    });
  }
  const q1Undated = q1.filter((t0) => !t0.dueDate);
  if (q1Undated.length) {
    insights.push({
      level: "info",
      title: q1Undated.length + " 项 Q1 事项尚未设定精确截止日期",
      body: "切到「时间看板」拖拽排期，或点进详情选择快捷日期，能更直观看到未来 3 天与 7 天节奏。",
    });
  }
  if (!insights.length) {
    insights.push({
      level: "good",
      title: "当前推进节奏健康",
      body: "无过期、无阻塞，重点事项聚焦度良好。可以直接点击右上角生成 AI 今日简报做进一步梳理。",
    });
  }
  return insights;
}

// Overdue first, then blocked, due today and the rest of Q1; the board's
// own order within a rank.
function focusRank(task) {
  const bucket = resolveTaskSchedule(task).bucket;
  if (bucket === "overdue") return 0;
  if (task.status === "blocked") return 1;
  if (bucket === "today") return 2;
  if (task.quad === "q1") return 3;
  return -1;
}

function focusTasks() {
  return openTasksOf(state.tasks)
    .map((t0, i) => ({ t0, i, rank: focusRank(t0) }))
    .filter((x) => x.rank >= 0)
    .sort((a, b) => a.rank - b.rank || a.i - b.i)
    .slice(0, FOCUS_LIMIT)
    .map((x) => x.t0);
}

function latestBrief() {
  const msgs = list(state.messages);
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i];
    if (isObject(m) && m.role === "assistant" && m.inputMode === "brief") return m;
  }
  return null;
}

function toggleOverviewBrief() {
  state.overviewBriefCollapsed = !state.overviewBriefCollapsed;
  renderMainStage();
}

function openProjectFromOverview(id) {
  selectProjectInPage(id);
  switchPage("projects");
}

function renderFigureCard(c) {
  return (
    '<button type="button" class="figure-card" onclick="jumpToTasks(' +
    esc(JSON.stringify(c.jump)) +
    ')"><span class="figure-label">' +
    esc(c.label) +
    '</span><span class="figure-value ' +
    c.tone +
    '">' +
    esc(c.value) +
    '</span><span class="figure-sub">' +
    esc(c.sub) +
    "</span></button>"
  );
}

function renderOverviewFigures() {
  const stats = state.stats || {};
  const byQuad = isObject(stats.byQuad) ? stats.byQuad : {};
  const open = openTasksOf(state.tasks);
  const buckets = open.map((t0) => resolveTaskSchedule(t0).bucket);
  const urgent = buckets.filter((b) => b === "overdue" || b === "today").length;
  const soon = buckets.filter((b) => b === "next3").length;
  const blocked = Number(stats.blocked) || 0;
  const q1 = Number(byQuad.q1) || 0;
  const cards = [
    {
      label: "已过期 / 今日急件",
      value: num(urgent),
      tone: urgent > 0 ? "red" : "plain",
      sub: "未来 3 天另有 " + num(soon) + " 项排期",
      jump: { view: "timeboard", status: "active" },
    },
    {
      label: "Q1 立刻亲自抓",
      value: num(q1),
      tone: "red",
      sub: "Q2 排期 " + num(byQuad.q2) + " · Q3 授权 " + num(byQuad.q3),
      jump: { view: "matrix", status: "active" },
    },
    {
      label: "阻塞卡点 / 进行中",
      value: num(blocked) + " / " + num(stats.open),
      tone: blocked > 0 ? "dark-red" : "indigo",
      sub: "含 " + num(stats.partialProgress) + " 项已有阶段落地进展",
      jump: { view: "priority", status: "blocked" },
    },
    {
      label: "总完成率",
      value: percentOf(stats.done, stats.total) + "%",
      tone: "green",
      sub: "已完成 " + num(stats.done) + " / 共 " + num(stats.total) + " 项",
      jump: { view: "priority", status: "done" },
    },
  ];
  return '<div class="overview-figures">' + cards.map(renderFigureCard).join("") + "</div>";
}

function renderBriefPanel(identity) {
  const brief = latestBrief();
  let head = '<h2 class="panel-title">今日 AI 简报';
  let body;
  let toggle = "";
  if (brief) {
    head +=
      '<span class="panel-title-meta">' + esc(brief.engine || "Orvi") + " · " + esc(fmtTime(brief.createdAt)) + "</span>";
    toggle =
      '<button type="button" class="link-btn" onclick="toggleOverviewBrief()">' +
      (state.overviewBriefCollapsed ? "展开全文" : "收起简报") +
      "</button>";
    body = state.overviewBriefCollapsed
      ? '<div class="muted-note">' +
        esc("已收起今日简报（生成于 " + fmtTime(brief.createdAt) + "），点击右上角「展开全文」查看。") +
        "</div>"
      : '<div class="brief-box md">' + renderMarkdownHtml(brief.content) + "</div>";
  } else {
    body =
      '<div class="empty-state">' +
      esc("尚未生成今日 AI 简报。点击右上角「生成 AI 今日简报」，" + identity.botName + " 将基于最新事项与挂载资料输出今日聚焦建议。") +
      "</div>";
  }
  head += "</h2>";
  return (
    '<section class="panel overview-brief"><div class="panel-head">' +
    head +
    '<div class="panel-links">' +
    toggle +
    '<button type="button" class="link-btn" onclick="switchPage(\'review\')">历史复盘 ↗</button></div></div>' +
    body +
    "</section>"
  );
}

function renderFocusPanel() {
  const tasks = focusTasks();
  const body = tasks.length
    ? '<div class="card-grid focus-grid">' + tasks.map((t0) => renderTaskCard(t0, true)).join("") + "</div>"
    : '<div class="empty-state">目前没有紧急待办，去看看 Q2 重点排期吧</div>';
  return (
    '<section class="panel overview-focus"><div class="panel-head"><h2 class="panel-title">今日必盯焦点（Top ' +
    num(tasks.length) +
    '）</h2><div class="panel-links"><button type="button" class="link-btn" onclick="jumpToTasks({view: \'matrix\'})">全部待办</button></div></div>' +
    body +
    "</section>"
  );
}

function renderInsightCard(insight) {
  return (
    '<div class="insight-card ' +
    insight.level +
    '"><div class="insight-title">' +
    esc(insight.title) +
    '</div><div class="insight-body">' +
    esc(insight.body) +
    "</div></div>"
  );
}

function renderReminderPanel() {
  const pending = pendingReminders();
  const rows = pending
    .slice(0, OVERVIEW_REMINDERS)
    .map((r) => {
      const fired = r.status === "fired";
      const id = jsArg(r.id);
      return (
        '<div class="reminder-row' +
        (fired ? " fired" : "") +
        '"><div class="reminder-main"><div class="reminder-title">' +
        esc(r.title) +
        "</div>" +
        (r.body ? '<div class="reminder-body">' + esc(r.body) + "</div>" : "") +
        '<div class="reminder-when">' +
        esc((fired ? "已触发提醒" : "定时待触发") + " · " + fmtTime(r.remindAt)) +
        '</div></div><div class="reminder-actions"><button type="button" class="btn btn-sm" onclick="markReminder(' +
        id +
        ", 'done')\">完成</button>" +
        '<button type="button" class="icon-btn sm" title="忽略" aria-label="忽略" onclick="markReminder(' +
        id +
        ", 'dismissed')\"><svg class=\"ico\"><use href=\"#ico-x\"></use></svg></button></div></div>"
      );
    })
    .join("");
  const morning = trimText((state.settings || {}).morning_remind_time) || "08:30";
  const body = pending.length
    ? '<div class="reminder-list">' + rows + "</div>"
    : '<div class="muted-note">' +
      esc("当前无未处理提醒。每日 " + morning + " 自动巡检，也可点击右上角「定个提醒」。") +
      "</div>";
  return (
    '<section class="panel overview-reminders"><div class="panel-head"><h2 class="panel-title">待处理提醒与风险预警（' +
    num(pending.length) +
    '）</h2><div class="panel-links"><button type="button" class="link-btn" onclick="openReminderModal()">+ 定时提醒</button></div></div>' +
    body +
    '<div class="insight-list">' +
    buildExecutiveInsights().slice(0, OVERVIEW_INSIGHTS).map(renderInsightCard).join("") +
    "</div></section>"
  );
}

function renderProjectProgressPanel() {
  const projects = inFlightProjects();
  const rows = projects
    .map((p, i) => ({ p, i }))
    .sort((a, b) => (Number(b.p.openTasks) || 0) - (Number(a.p.openTasks) || 0) || a.i - b.i)
    .slice(0, OVERVIEW_PROJECTS)
    .map(({ p }) => {
      const total = Number(p.totalTasks) || 0;
      const pct = percentOf(p.doneTasks, total);
      const bar = total > 0 ? Math.max(pct, 8) : 0;
      const where = (p.sector || "综合") + (p.owner ? " · " + p.owner : "");
      return (
        '<button type="button" class="project-progress-row" onclick="openProjectFromOverview(' +
        jsArg(p.id) +
        ')"><span class="project-progress-head">' +
        colorDot(p.color, DEFAULT_PROJECT_COLOR) +
        '<span class="project-progress-name">' +
        esc(p.name) +
        '</span><span class="project-progress-count">' +
        num(p.openTasks) +
        " 待办 / 共 " +
        num(total) +
        '</span></span><span class="progress-bar"><span style="width:' +
        bar +
        '%"></span></span><span class="project-progress-foot"><span>' +
        esc(where) +
        "</span><span>完成 " +
        pct +
        "%</span></span></button>"
      );
    })
    .join("");
  const body = projects.length
    ? '<div class="project-progress-list">' + rows + "</div>"
    : '<div class="muted-note">暂无在途项目，可前往「项目管理」新建并关联待办。</div>';
  return (
    '<section class="panel overview-projects"><div class="panel-head"><h2 class="panel-title">在途项目进度（' +
    num(projects.length) +
    '）</h2><div class="panel-links"><button type="button" class="link-btn" onclick="switchPage(\'projects\')">项目管理 ↗</button></div></div>' +
    body +
    "</section>"
  );
}

function renderOverviewPage(stage) {
  const identity = getBotIdentity();
  const sub =
    getLocalDateStr() +
    " · " +
    identity.botName +
    " 本地私密助理（长期记忆 " +
    list(state.memories).length +
    " 条 · 在途项目 " +
    inFlightProjects().length +
    " 个 · 挂载目录 " +
    list(state.mounts).length +
    " 个）";
  stage.innerHTML =
    '<div class="page-head"><div><h1 class="page-title">' +
    esc(greetingNow() + "，" + identity.ownerName + " · 今日驾驶舱") +
    '</h1><div class="page-sub">' +
    esc(sub) +
    '</div></div><div class="page-actions">' +
    '<button type="button" class="btn" onclick="openReminderModal()"><svg class="ico"><use href="#ico-bell"></use></svg>定个提醒</button>' +
    '<button type="button" class="btn" onclick="runProactiveCheck(true, true)"><svg class="ico"><use href="#ico-shield"></use></svg>立即主动巡检</button>' +
    '<button type="button" class="btn btn-primary" onclick="runDailyBrief()"' +
    (state.busyBrief ? " disabled" : "") +
    '><svg class="ico"><use href="#ico-spark"></use></svg>' +
    (state.busyBrief ? "生成简报中..." : "生成 AI 今日简报") +
    "</button></div></div>" +
    renderOverviewFigures() +
    '<div class="overview-columns"><div class="overview-main">' +
    renderBriefPanel(identity) +
    renderFocusPanel() +
    '</div><div class="overview-side">' +
    renderReminderPanel() +
    renderProjectProgressPanel() +
    "</div></div>";
}
