// The tasks page: a toolbar of views and filters (kept in `state` and the
// address by the core's setters) over one of five views of the filtered
// tasks: the four-quadrant matrix, the time board, the priority list, and
// groups by sector and by project.

const TASK_VIEW_BUTTONS = [
  ["matrix", "四象限", "ico-grid"],
  ["timeboard", "时间看板", "ico-calendar"],
  ["priority", "列表", "ico-list"],
  ["sectors", "按板块", "ico-layers"],
  ["projects", "按项目", "ico-briefcase"],
];

const TIME_BOARD_COLUMNS = [
  { key: "overdue", title: "已过期", tip: () => "超过截止日未完成，优先处理或改期", color: "#e11d48" },
  { key: "today", title: "今日到期", tip: () => "今天（" + getLocalDateStr() + "）必须盯出结果", color: "#f59e0b" },
  { key: "next3", title: "未来 3 天", tip: () => "含「本周 / 3 天内」，近期冲刺池", color: "#4f46e5" },
  { key: "next7", title: "未来 7 天", tip: () => "一周内排期推进项", color: "#0284c7" },
  { key: "later", title: "更远 / 待排期", tip: () => "长周期事项、已完成或可拖入左侧排期", color: "#94a3b8" },
];

const PRIORITY_SORT_OPTIONS = [
  ["priority", "按优先级（阻塞 > Q1–Q4）"],
  ["due", "按截止时间（由近到远）"],
  ["updated", "按最近更新"],
  ["sector", "按板块归组"],
];

const INLINE_QUAD_OPTIONS = [
  ["q1", "Q1 立刻"],
  ["q2", "Q2 排期"],
  ["q3", "Q3 授权"],
  ["q4", "Q4 冻结"],
];

const INLINE_STATUS_OPTIONS = [
  ["open", "待办"],
  ["in_progress", "推进中"],
  ["blocked", "阻塞"],
  ["done", "已完成"],
  ["frozen", "已冻结"],
];

const TASK_STATUS_FILTER_OPTIONS = [
  ["all", "全部状态"],
  ["active", "进行中"],
  ["blocked", "卡点阻塞"],
  ["done", "已完成"],
];

const NO_MATCH_TEXT = "当前筛选条件下暂无事项";

function optionsHtml(pairs, selected) {
  return pairs
    .map(
      ([value, label]) =>
        '<option value="' + esc(value) + '"' + (value === selected ? " selected" : "") + ">" + esc(label) + "</option>"
    )
    .join("");
}

function taskSearchText(task) {
  const latest = isObject(task.latestUpdate) ? task.latestUpdate.content : "";
  return [
    task.title,
    task.owner,
    task.sector,
    task.projectName,
    task.note,
    task.due,
    task.dueDate,
    ...list(task.doneItems),
    latest,
  ]
    .map((v) => (v == null ? "" : String(v)))
    .join(" ")
    .toLowerCase();
}

function getFilteredTasks() {
  const q = trimText(state.searchQuery).toLowerCase();
  return list(state.tasks).filter((t0) => {
    if (!isObject(t0)) return false;
    if (state.selectedSector !== "all" && t0.sector !== state.selectedSector) return false;
    if (state.selectedProject === "none" && t0.projectId) return false;
    if (state.selectedProject !== "all" && state.selectedProject !== "none" && t0.projectId !== state.selectedProject) {
      return false;
    }
    if (state.selectedStatus === "active" && t0.status === "done") return false;
    if (state.selectedStatus === "done" && t0.status !== "done") return false;
    if (state.selectedStatus === "blocked" && t0.status !== "blocked") return false;
    return !q || taskSearchText(t0).includes(q);
  });
}

function toggleTaskCompact() {
  state.taskCompact = !state.taskCompact;
  lsSet("orvi_task_compact", state.taskCompact ? "1" : "0");
  renderMainStage();
}

function sectorOpenCount(name) {
  const bySector = isObject((state.stats || {}).bySector) ? state.stats.bySector : {};
  const entry = bySector[name];
  return isObject(entry) ? Number(entry.open) || 0 : Number(entry) || 0;
}

function renderTaskToolbar() {
  const views = TASK_VIEW_BUTTONS.map(
    ([view, label, icon]) =>
      '<button type="button" class="seg-btn' +
      (state.taskView === view ? " active" : "") +
      '" aria-pressed="' +
      (state.taskView === view) +
      '" onclick="switchTaskView(' +
      jsArg(view) +
      ')"><svg class="ico"><use href="#' +
      icon +
      '"></use></svg>' +
      esc(label) +
      "</button>"
  ).join("");
  const projects = list(state.projects).filter(isObject);
  let projectFilter = "";
  if (projects.length) {
    const loose = list(state.tasks).filter((t0) => isObject(t0) && !t0.projectId && isOpenTask(t0)).length;
    const pairs = [
      ["all", "全部项目"],
      ["none", "独立事项（" + loose + "）"],
      ...projects.map((p) => [
        p.id,
        p.name + (p.status === "archived" ? " [归档]" : "") + "（" + num(p.openTasks) + "）",
      ]),
    ];
    projectFilter =
      '<select class="toolbar-select" aria-label="按项目筛选" onchange="setTaskProject(this.value)">' +
      optionsHtml(pairs, state.selectedProject) +
      "</select>";
  }
  const sectorPairs = [
    ["all", "全部板块（" + num((state.stats || {}).open) + "）"],
    ...list(state.sectors).map((name) => [name, name + "（" + sectorOpenCount(name) + "）"]),
  ];
  // A sector from the address that the list does not hold stays selectable.
  if (state.selectedSector !== "all" && !list(state.sectors).includes(state.selectedSector)) {
    sectorPairs.push([state.selectedSector, state.selectedSector + "（0）"]);
  }
  const density =
    state.taskView === "priority"
      ? ""
      : '<button type="button" class="btn btn-sm" title="切换紧凑卡片 / 展开里程碑与进展细节" onclick="toggleTaskCompact()">' +
        (state.taskCompact ? "展开细节" : "紧凑模式") +
        "</button>";
  return (
    '<div class="tasks-toolbar"><div class="seg" role="group" aria-label="视图">' +
    views +
    '</div><div class="toolbar-filters">' +
    projectFilter +
    '<select class="toolbar-select" aria-label="按板块筛选" onchange="setTaskSector(this.value)">' +
    optionsHtml(sectorPairs, state.selectedSector) +
    '</select><select class="toolbar-select" aria-label="按状态筛选" onchange="setTaskStatus(this.value)">' +
    optionsHtml(TASK_STATUS_FILTER_OPTIONS, state.selectedStatus) +
    '</select><input id="tasks-search-input" class="toolbar-search" type="search" autocomplete="off" aria-label="搜索事项" placeholder="搜索事项 / 负责人..." value="' +
    esc(state.searchQuery) +
    '" oninput="setTaskSearch(this.value)">' +
    density +
    "</div></div>"
  );
}

// A redraw while the owner types in a field of the page keeps the caret there.
function keepFocusWhileDrawing(draw) {
  const active = document.activeElement;
  const id = active && active.id;
  const caret = id && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
  draw();
  if (!id) return;
  const again = byId(id);
  if (!again || again === active) return;
  again.focus();
  if (caret) {
    try {
      again.setSelectionRange(caret[0], caret[1]);
    } catch (e) {
      // Not every input kind has a caret.
    }
  }
}

function renderTasksPage(stage) {
  keepFocusWhileDrawing(() => {
    stage.innerHTML =
      '<div class="page-head"><div><h1 class="page-title">' +
      esc(TASK_VIEW_TITLES[state.taskView] || "待办事项") +
      "</h1></div></div>" +
      renderTaskToolbar() +
      '<div id="tasks-content-body" class="tasks-content"></div>';
    renderTasksContentOnly();
  });
}

function renderTasksContentOnly() {
  const body = byId("tasks-content-body");
  if (!body) return;
  const tasks = getFilteredTasks();
  const views = {
    matrix: renderMatrixView,
    timeboard: renderTimeBoardView,
    priority: renderPriorityView,
    sectors: renderSectorsView,
    projects: renderProjectsView,
  };
  body.innerHTML = (views[state.taskView] || renderMatrixView)(tasks);
}

function cardsOrEmpty(tasks, showQuadTag, emptyText) {
  if (!tasks.length) return '<div class="column-empty">' + esc(emptyText) + "</div>";
  return tasks.map((t0) => renderTaskCard(t0, showQuadTag)).join("");
}

function renderMatrixView(tasks) {
  const columns = Object.keys(QUAD_META).map((quad) => {
    const meta = QUAD_META[quad];
    const inQuad = tasks.filter((t0) => t0.quad === quad);
    const done = inQuad.filter((t0) => t0.status === "done").length;
    const count = done ? inQuad.length - done + " 待 · " + done + " 完" : String(inQuad.length);
    return (
      '<section class="quad-column drop-target ' +
      quad +
      '" aria-label="' +
      esc(meta.code + " · " + meta.title) +
      '" ondragover="onQuadDragOver(event)" ondragleave="onQuadDragLeave(event)" ondrop="onQuadDrop(event, ' +
      jsArg(quad) +
      ')"><div class="column-head"><h2 class="column-title" title="' +
      esc(meta.subtitle) +
      '">' +
      esc(meta.code + " · " + meta.title) +
      '</h2><span class="column-count">' +
      esc(count) +
      '</span></div><div class="column-body">' +
      cardsOrEmpty(inQuad, false, "暂无事项（可拖拽至此）") +
      "</div></section>"
    );
  });
  return '<div class="matrix-grid">' + columns.join("") + "</div>";
}

function renderTimeBoardView(tasks) {
  const scheduled = tasks.map((t0) => ({ t0, s: resolveTaskSchedule(t0) }));
  const columns = TIME_BOARD_COLUMNS.map((col) => {
    const inCol = scheduled
      .filter((x) => x.s.bucket === col.key)
      .sort(
        (a, b) =>
          (a.t0.status === "done") - (b.t0.status === "done") ||
          a.s.diffDays - b.s.diffDays ||
          quadRank(a.t0.quad) - quadRank(b.t0.quad)
      )
      .map((x) => x.t0);
    return (
      '<section class="time-column drop-target" aria-label="' +
      esc(col.title) +
      '" style="border-top-color:' +
      col.color +
      '" ondragover="onQuadDragOver(event)" ondragleave="onQuadDragLeave(event)" ondrop="onTimeColDrop(event, ' +
      jsArg(col.key) +
      ')"><div class="column-head"><h2 class="column-title" title="' +
      esc(col.tip()) +
      '">' +
      esc(col.title) +
      '</h2><span class="column-count">' +
      num(inCol.length) +
      '</span></div><div class="column-body">' +
      cardsOrEmpty(inCol, true, "暂无事项（可拖拽排期）") +
      "</div></section>"
    );
  });
  return '<div class="time-board">' + columns.join("") + "</div>";
}

function sortForPriorityList(tasks) {
  const rows = tasks.map((t0, i) => ({ t0, i, s: resolveTaskSchedule(t0) }));
  const byKey = {
    due: (a, b) => a.s.diffDays - b.s.diffDays || quadRank(a.t0.quad) - quadRank(b.t0.quad),
    updated: (a, b) => {
      const x = String(a.t0.updatedAt || "");
      const y = String(b.t0.updatedAt || "");
      return x === y ? 0 : x < y ? 1 : -1;
    },
    sector: (a, b) =>
      String(a.t0.sector || "").localeCompare(String(b.t0.sector || ""), "zh-CN") ||
      quadRank(a.t0.quad) - quadRank(b.t0.quad),
    priority: (a, b) =>
      (b.t0.status === "blocked") - (a.t0.status === "blocked") ||
      quadRank(a.t0.quad) - quadRank(b.t0.quad) ||
      statusRank(a.t0.status) - statusRank(b.t0.status) ||
      a.s.diffDays - b.s.diffDays,
  };
  const compare = byKey[state.prioritySort] || byKey.priority;
  rows.sort((a, b) => (a.t0.status === "done") - (b.t0.status === "done") || compare(a, b) || a.i - b.i);
  return rows;
}

// A click on a row opens the task, unless it landed on one of its controls.
function onPriorityRowClick(event, id) {
  if (event.target.closest("input, select, button, a, label")) return;
  openDrawer(id);
}

function renderPriorityRow({ t0, s }) {
  const id = jsArg(t0.id);
  const done = t0.status === "done";
  const latest = isObject(t0.latestUpdate) && t0.latestUpdate.content ? t0.latestUpdate.content : "";
  let when;
  if (!done && s.bucket === "overdue") when = s.label;
  else when = t0.dueDate || t0.due || "待排期";
  const title = t0.title || "";
  return (
    '<tr class="priority-row' +
    (done ? " done" : "") +
    (t0.status === "blocked" ? " blocked" : "") +
    '" data-task-id="' +
    esc(t0.id) +
    '" onclick="onPriorityRowClick(event, ' +
    id +
    ')"><td class="col-check"><input type="checkbox" class="task-check" aria-label="' +
    esc("标记完成：" + title) +
    '"' +
    (done ? " checked" : "") +
    ' onchange="quickToggleDone(' +
    id +
    ', this.checked)"></td><td><select class="inline-select quad-select ' +
    quadClass(t0.quad) +
    '" aria-label="' +
    esc("优先级：" + title) +
    '" onchange="inlinePatchTask(' +
    id +
    ", {quad: this.value})\">" +
    optionsHtml(INLINE_QUAD_OPTIONS, t0.quad) +
    '</select></td><td><select class="inline-select status-select" aria-label="' +
    esc("状态：" + title) +
    '" onchange="inlinePatchTask(' +
    id +
    ", {status: this.value})\">" +
    optionsHtml(INLINE_STATUS_OPTIONS, t0.status) +
    '</select></td><td class="col-title"><div class="row-title">' +
    renderProjectPill(t0) +
    '<span class="task-title">' +
    esc(title) +
    '</span></div><div class="row-sub">' +
    esc("已落地 " + list(t0.doneItems).length + " 项" + (latest ? " · 最新：" + latest : "")) +
    "</div></td><td>" +
    esc(t0.sector) +
    "</td><td>" +
    esc(t0.owner || "待定") +
    '</td><td><span class="due-badge ' +
    (done ? "plain" : s.tagClass) +
    '">' +
    esc(when) +
    "</span></td></tr>"
  );
}

function renderPriorityView(tasks) {
  const rows = sortForPriorityList(tasks);
  const bar =
    '<div class="list-bar"><span>共 ' +
    num(rows.length) +
    ' 条 · 点击行打开详情</span><select class="toolbar-select" aria-label="排序方式" onchange="setPrioritySort(this.value)">' +
    optionsHtml(PRIORITY_SORT_OPTIONS, state.prioritySort) +
    "</select></div>";
  if (!rows.length) return bar + '<div class="empty-state">' + NO_MATCH_TEXT + "</div>";
  return (
    bar +
    '<div class="table-wrap"><table class="priority-table"><thead><tr><th scope="col"><span class="visually-hidden">完成</span></th>' +
    '<th scope="col">优先级</th><th scope="col">状态</th><th scope="col">事项与最新进展</th><th scope="col">板块</th><th scope="col">负责人</th><th scope="col">时间节点</th>' +
    "</tr></thead><tbody>" +
    rows.map(renderPriorityRow).join("") +
    "</tbody></table></div>"
  );
}

// A group opens and closes from its head; the head's own action button sits
// beside the toggle, not inside it.
function taskGroup(dot, name, extra, count, action, body, cls) {
  return (
    '<section class="task-group' +
    (cls ? " " + cls : "") +
    '"><div class="group-head"><button type="button" class="group-toggle" aria-expanded="true" onclick="toggleTaskGroup(this)">' +
    '<svg class="ico group-chevron"><use href="#ico-chevron-left"></use></svg>' +
    dot +
    '<span class="group-name">' +
    esc(name) +
    "</span>" +
    extra +
    '<span class="group-count">' +
    esc(count) +
    "</span></button>" +
    action +
    '</div><div class="group-cards">' +
    body +
    "</div></section>"
  );
}

function toggleTaskGroup(button) {
  const group = button.closest(".task-group");
  if (!group) return;
  const collapsed = group.classList.toggle("collapsed");
  button.setAttribute("aria-expanded", String(!collapsed));
}

function groupCount(tasks) {
  const open = tasks.filter(isOpenTask).length;
  return open + " 待办 / 共 " + tasks.length + " 项";
}

function renderSectorsView(tasks) {
  const sectors = list(state.sectors).filter((name) => state.selectedSector === "all" || name === state.selectedSector);
  const groups = sectors
    .map((name) => {
      const inSector = tasks.filter((t0) => t0.sector === name);
      if (!inSector.length) return "";
      const cards = inSector.map((t0) => renderTaskCard(t0, true)).join("");
      return taskGroup(colorDot(sectorColor(name)), name, "", groupCount(inSector), "", cards);
    })
    .join("");
  return groups || '<div class="empty-state">' + NO_MATCH_TEXT + "</div>";
}

function renderProjectGroup(p, tasks) {
  const mine = tasks.filter((t0) => t0.projectId === p.id);
  const archived = p.status === "archived";
  let extra = "";
  if (p.slug) extra += '<span class="group-slug">@' + esc(p.slug) + "</span>";
  if (p.sector) extra += '<span class="tag">' + esc(p.sector) + "</span>";
  if (p.status !== "active") extra += '<span class="tag">' + esc(PROJECT_STATUS_LABEL[p.status] || p.status) + "</span>";
  const action = archived
    ? ""
    : '<button type="button" class="btn btn-ghost btn-sm group-action" onclick="openCreateModal(' +
      jsArg(p.id) +
      ')">+ 新建待办</button>';
  const body = mine.length
    ? mine.map((t0) => renderTaskCard(t0, true)).join("")
    : '<div class="column-empty">该项目下暂无符合条件的待办</div>';
  return taskGroup(colorDot(p.color, DEFAULT_PROJECT_COLOR), p.name, extra, groupCount(mine), action, body);
}

function renderProjectsView(tasks) {
  const projects = list(state.projects).filter(isObject);
  const selected = state.selectedProject;
  let shown = [];
  if (selected === "all") {
    shown = projects.filter((p) => p.status !== "archived" || tasks.some((t0) => t0.projectId === p.id));
  } else if (selected !== "none") {
    shown = projects.filter((p) => p.id === selected);
  }
  let html = shown.map((p) => renderProjectGroup(p, tasks)).join("");
  const loose = tasks.filter((t0) => !t0.projectId);
  if (loose.length || selected === "none") {
    const cards = loose.length
      ? loose.map((t0) => renderTaskCard(t0, true)).join("")
      : '<div class="column-empty">暂无独立事项</div>';
    html += taskGroup(colorDot("#94a3b8"), "独立事项（未关联项目）", "", groupCount(loose), "", cards, "loose");
  }
  if (!projects.length) {
    return (
      '<div class="notice-card"><div class="notice-title">还没有建立项目</div><p>日常杂事可以直接作为独立待办管理；当你有多条并行项目线时，可随时新建项目，把待办、本地目录与外部系统（如 PMS）按项目聚合起来。</p>' +
      '<button type="button" class="btn btn-primary btn-sm" onclick="openProjectModal()">新建第一个项目</button></div>' +
      html
    );
  }
  return html || '<div class="empty-state">' + NO_MATCH_TEXT + "</div>";
}
