// The projects page: a rail of projects with search and status filter, and
// the selected project in five tabs (basic information, tasks, progress
// timeline, memories and documents, autopilot). The rail's last entry holds
// the tasks that belong to no project.

const PROJECT_RAIL_FILTERS = [
  ["all", "全部"],
  ["active", "进行中"],
  ["paused", "暂停"],
  ["completed", "完成"],
  ["archived", "归档"],
];

const PROJECT_TAB_LABELS = {
  overview: "基础信息",
  tasks: "待办事项",
  updates: "进展复盘",
  knowledge: "记忆与资料",
  autopilot: "自动运转",
};

const PROJECT_TASK_FILTERS = [
  ["all", "全部"],
  ["open", "未完成"],
  ["blocked", "阻塞"],
  ["done", "已完成"],
];

const TIMELINE_SOURCE_LABEL = {
  manual: "手工",
  ai_text: "文字指令",
  ai_voice: "语音指令",
  wechat: "微信",
  feishu: "飞书",
};

const PROJECT_DOC_HITS = 8;
const NO_PROJECT = "none";

function projectById(id) {
  return list(state.projects).find((p) => isObject(p) && p.id === id) || null;
}

function tasksOfProject(id) {
  return list(state.tasks).filter((t0) => isObject(t0) && (id === NO_PROJECT ? !t0.projectId : t0.projectId === id));
}

function updatesOfProject(id) {
  const ids = new Set(tasksOfProject(id).map((t0) => t0.id));
  return list(state.recentUpdates).filter((u) => isObject(u) && ids.has(u.taskId));
}

// Memories that name the project or its short name (two characters at least,
// so that one letter does not match everything).
function memoriesOfProject(project) {
  const keys = [project.name, project.slug]
    .map((k) => trimText(k).toLowerCase())
    .filter((k) => Array.from(k).length >= 2);
  if (!keys.length) return [];
  return list(state.memories).filter((m) => {
    if (!isObject(m)) return false;
    const text = (String(m.title || "") + " " + String(m.content || "")).toLowerCase();
    return keys.some((k) => text.includes(k));
  });
}

function taskCounts(tasks) {
  const done = tasks.filter((t0) => t0.status === "done").length;
  return {
    total: tasks.length,
    done,
    open: tasks.length - done,
    blocked: tasks.filter((t0) => t0.status === "blocked").length,
  };
}

function passesProjectTaskFilter(task) {
  switch (state.projectTaskFilter) {
    case "open":
      return task.status !== "done";
    case "blocked":
      return task.status === "blocked";
    case "done":
      return task.status === "done";
    default:
      return true;
  }
}

function railProjects() {
  const q = trimText(state.projectSearch).toLowerCase();
  return list(state.projects).filter((p) => {
    if (!isObject(p)) return false;
    if (state.projectStatusFilter !== "all" && p.status !== state.projectStatusFilter) return false;
    if (!q) return true;
    return [p.name, p.slug, p.sector, p.owner].some((v) => String(v || "").toLowerCase().includes(q));
  });
}

// The project the detail shows: the selected one, else the first of the
// rail, else the first of all, else the tasks without project. The address
// keeps what it said.
function resolveShownProjectId() {
  const id = state.activeProjectId;
  if (id === NO_PROJECT || projectById(id)) return id;
  const first = railProjects()[0] || list(state.projects).find(isObject);
  state.activeProjectId = first ? first.id : NO_PROJECT;
  return state.activeProjectId;
}

// ---------------------------------------------------------------------------
// Navigation within the page
// ---------------------------------------------------------------------------

// Drawing the page already loads what an unseen project lacks; this
// refreshes what the page holds.
function loadForShownTab(id) {
  if (!id || id === NO_PROJECT) return;
  const project = projectById(id);
  if (state.activeProjectTab === "knowledge" && project) loadProjectDocHits(project);
  if (state.activeProjectTab === "autopilot" && state.projectJobsCache[id]) loadProjectJobs(id, true);
}

function selectProjectInPage(id) {
  state.activeProjectId = id == null ? "" : String(id);
  state.projectTaskFilter = "all";
  state.projectJobForm = null;
  syncURL(false);
  if (state.currentPage === "projects") renderMainStage();
  loadForShownTab(state.activeProjectId);
}

function setProjectDetailTab(tab) {
  state.activeProjectTab = PROJECT_TABS.includes(tab) ? tab : "overview";
  state.projectJobForm = null;
  syncURL(false);
  renderMainStage();
  loadForShownTab(resolveShownProjectId());
}

function setProjectTaskFilter(filter) {
  state.projectTaskFilter = filter;
  renderMainStage();
}

function setProjectStatusFilter(status) {
  state.projectStatusFilter = PROJECT_STATUS_FILTERS.includes(status) ? status : "all";
  syncURL(false);
  renderMainStage();
}

function setProjectSearch(text) {
  state.projectSearch = text == null ? "" : String(text);
  renderProjectsRailOnly();
}

function jumpToMount(alias) {
  state.activeMountAlias = String(alias == null ? "" : alias);
  state.activeMountPath = "";
  switchPage("mounts");
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function renderRailEntry(p, shownId) {
  const total = Number(p.totalTasks) || 0;
  const pct = percentOf(p.doneTasks, total);
  const sub = p.slug ? "@" + p.slug : p.sector || PROJECT_STATUS_LABEL[p.status] || p.status || "";
  return (
    '<button type="button" class="rail-item' +
    (p.id === shownId ? " active" : "") +
    (p.status === "archived" ? " archived" : "") +
    '" aria-current="' +
    (p.id === shownId) +
    '" onclick="selectProjectInPage(' +
    jsArg(p.id) +
    ')"><span class="rail-item-head">' +
    colorDot(p.color, DEFAULT_PROJECT_COLOR) +
    '<span class="rail-item-name">' +
    esc(p.name) +
    '</span><span class="rail-item-count">' +
    num(p.openTasks) +
    "/" +
    num(total) +
    '</span></span><span class="rail-item-sub"><span>' +
    esc(sub) +
    "</span><span>" +
    pct +
    '%</span></span><span class="progress-bar thin"><span style="width:' +
    pct +
    '%"></span></span></button>'
  );
}

function renderProjectRailList(shownId) {
  const projects = railProjects();
  const loose = taskCounts(tasksOfProject(NO_PROJECT));
  const entries = projects.length
    ? projects.map((p) => renderRailEntry(p, shownId)).join("")
    : '<div class="muted-note">当前筛选下暂无项目</div>';
  return (
    entries +
    '<div class="rail-sep"></div><button type="button" class="rail-item loose' +
    (shownId === NO_PROJECT ? " active" : "") +
    '" aria-current="' +
    (shownId === NO_PROJECT) +
    '" onclick="selectProjectInPage(\'none\')"><span class="rail-item-head">' +
    colorDot("#94a3b8") +
    '<span class="rail-item-name">独立事项</span><span class="rail-item-count">' +
    loose.open +
    "/" +
    loose.total +
    "</span></span></button>"
  );
}

function renderProjectsRailOnly() {
  const box = byId("project-rail-list");
  if (box) box.innerHTML = renderProjectRailList(resolveShownProjectId());
}

function renderProjectRail(shownId) {
  const projects = list(state.projects).filter(isObject);
  const countOf = (status) => (status === "all" ? projects.length : projects.filter((p) => p.status === status).length);
  const filters = PROJECT_RAIL_FILTERS.map(
    ([status, label]) =>
      '<button type="button" class="chip-btn' +
      (state.projectStatusFilter === status ? " active" : "") +
      '" aria-pressed="' +
      (state.projectStatusFilter === status) +
      '" onclick="setProjectStatusFilter(' +
      jsArg(status) +
      ')">' +
      esc(label) +
      " " +
      countOf(status) +
      "</button>"
  ).join("");
  return (
    '<aside class="project-rail panel"><input id="project-search-input" type="search" autocomplete="off" aria-label="搜索项目" placeholder="搜索项目..." value="' +
    esc(state.projectSearch) +
    '" oninput="setProjectSearch(this.value)"><div class="chip-row">' +
    filters +
    '</div><div id="project-rail-list" class="rail-list">' +
    renderProjectRailList(shownId) +
    "</div></aside>"
  );
}

function renderTaskFilterBar(tasks, labels) {
  const counts = taskCounts(tasks);
  const countOf = { all: counts.total, open: counts.open, blocked: counts.blocked, done: counts.done };
  return PROJECT_TASK_FILTERS.map(([key, label]) => {
    const text = labels && labels[key] !== undefined ? labels[key] : label + " (" + countOf[key] + ")";
    return (
      '<button type="button" class="chip-btn' +
      (state.projectTaskFilter === key ? " active" : "") +
      '" aria-pressed="' +
      (state.projectTaskFilter === key) +
      '" onclick="setProjectTaskFilter(' +
      jsArg(key) +
      ')">' +
      esc(text) +
      "</button>"
    );
  }).join("");
}

function renderLooseDetail() {
  const tasks = tasksOfProject(NO_PROJECT);
  const counts = taskCounts(tasks);
  const shown = tasks.filter(passesProjectTaskFilter);
  return (
    '<section class="panel project-head-card"><div class="project-head-main"><h2 class="project-name">独立事项（未关联项目）</h2><div class="project-head-sub">' +
    counts.open +
    " 待办 / 共 " +
    counts.total +
    ' 项</div><p class="muted-note">临时杂事或一次性任务可以直接留在这里，无需强制建项目。</p></div>' +
    '<div class="project-actions"><button type="button" class="btn btn-primary btn-sm" onclick="openCreateModal()">新建独立事项</button></div></section>' +
    '<div class="chip-row">' +
    renderTaskFilterBar(tasks, { blocked: "阻塞", done: "已完成" }) +
    "</div>" +
    (shown.length
      ? '<div class="card-grid wide">' + shown.map((t0) => renderTaskCard(t0, true)).join("") + "</div>"
      : '<div class="empty-state">当前筛选下暂无独立事项</div>')
  );
}

function projectTabBadge(tab, project, tasks) {
  switch (tab) {
    case "tasks":
      return '<span class="tab-count">' + tasks.length + "</span>";
    case "updates":
      return '<span class="tab-count">' + updatesOfProject(project.id).length + "</span>";
    case "knowledge":
      return '<span class="tab-count">' + memoriesOfProject(project).length + "</span>";
    case "autopilot": {
      const cached = state.projectJobsCache[project.id];
      if (!cached) return "";
      const pending = list(cached.pendingMessages).length;
      if (pending > 0) return '<span class="tab-count alert">' + pending + " 待批</span>";
      const jobs = list(cached.jobs).length;
      return jobs > 0 ? '<span class="tab-count">' + jobs + "</span>" : "";
    }
    default:
      return "";
  }
}

function renderProjectHead(p, tasks) {
  const counts = taskCounts(tasks);
  const pct = percentOf(counts.done, counts.total);
  const archived = p.status === "archived";
  const id = jsArg(p.id);
  return (
    '<section class="panel project-head-card"><span class="project-color-bar" style="background:' +
    safeColor(p.color, DEFAULT_PROJECT_COLOR) +
    '"></span><div class="project-head-main"><div class="project-title-row">' +
    colorDot(p.color, DEFAULT_PROJECT_COLOR) +
    '<h2 class="project-name">' +
    esc(p.name) +
    "</h2>" +
    (p.slug ? '<span class="group-slug">@' + esc(p.slug) + "</span>" : "") +
    '<span class="tag status-' +
    esc(p.status) +
    '">' +
    esc(PROJECT_STATUS_LABEL[p.status] || p.status) +
    "</span>" +
    (p.sector ? '<span class="tag">' + esc(p.sector) + "</span>" : "") +
    (counts.blocked ? '<span class="state-tag blocked">阻塞 ' + counts.blocked + "</span>" : "") +
    '</div><div class="project-progress"><div class="project-progress-line"><span>待办 ' +
    counts.open +
    " 未完 / " +
    counts.total +
    " 总计</span><span>完成率 " +
    pct +
    '%</span></div><span class="progress-bar"><span style="width:' +
    pct +
    '%"></span></span></div></div><div class="project-actions">' +
    (archived
      ? ""
      : '<button type="button" class="btn btn-primary btn-sm" onclick="openCreateModal(' + id + ')">新建待办</button>') +
    '<button type="button" class="btn btn-sm" onclick="askAIAboutProject(' +
    id +
    ')"><svg class="ico"><use href="#ico-spark"></use></svg>AI 分析</button>' +
    '<button type="button" class="btn btn-sm" onclick="openProjectModal(' +
    id +
    ')">编辑</button>' +
    '<button type="button" class="btn btn-sm" onclick="toggleProjectArchive(' +
    id +
    ", " +
    jsArg(archived ? "active" : "archived") +
    ')">' +
    (archived ? "恢复" : "归档") +
    "</button>" +
    '<button type="button" class="icon-btn sm danger" title="删除项目（保留其下的待办为独立事项）" aria-label="删除项目（保留其下的待办为独立事项）" onclick="deleteProject(' +
    id +
    ')"><svg class="ico"><use href="#ico-trash"></use></svg></button></div></section>'
  );
}

function renderProjectTabs(p, tasks) {
  return (
    '<div class="tab-bar" role="tablist" aria-label="项目视图">' +
    PROJECT_TABS.map(
      (tab) =>
        '<button type="button" role="tab" class="tab-btn' +
        (state.activeProjectTab === tab ? " active" : "") +
        '" aria-selected="' +
        (state.activeProjectTab === tab) +
        '" onclick="setProjectDetailTab(' +
        jsArg(tab) +
        ')">' +
        esc(PROJECT_TAB_LABELS[tab]) +
        projectTabBadge(tab, p, tasks) +
        "</button>"
    ).join("") +
    "</div>"
  );
}

function infoCell(label, valueHtml) {
  return (
    '<div class="info-cell"><div class="info-label">' + esc(label) + '</div><div class="info-value">' + valueHtml + "</div></div>"
  );
}

function renderProjectOverviewTab(p, tasks) {
  const muted = (text) => '<span class="muted-text">' + esc(text) + "</span>";
  const source = trimText(p.externalSource);
  const extId = trimText(p.externalId);
  let external = muted("未关联外部系统");
  if (source && extId) external = esc(source.toUpperCase() + " · " + extId);
  else if (source) external = esc(source);
  const alias = trimText(p.mountAlias);
  const mount = alias
    ? '<button type="button" class="link-btn" onclick="jumpToMount(' + jsArg(alias) + ')">' + esc("@" + alias + " ↗") + "</button>"
    : muted("未绑定目录");
  const open = tasks.filter(isOpenTask);
  const quads = [
    ["q1", "Q1 立刻亲自抓"],
    ["q2", "Q2 重要排期"],
    ["q3", "Q3 授权跟进"],
    ["q4", "Q4 冻结观察"],
  ]
    .map(
      ([quad, label]) =>
        '<div class="quad-figure ' +
        quad +
        '"><span class="quad-figure-value">' +
        open.filter((t0) => t0.quad === quad).length +
        '</span><span class="quad-figure-label">' +
        esc(label) +
        "</span></div>"
    )
    .join("");
  const goal = trimText(p.goal)
    ? '<div class="md">' + renderMarkdownHtml(p.goal) + "</div>"
    : '<p class="muted-note">暂未填写项目目标与背景，点击右上角「编辑基础信息」补充，AI 在拆解待办与生成简报时会自动对齐此目标。</p>';
  return (
    '<section class="panel"><div class="panel-head"><h3 class="panel-title">项目目标与背景</h3><div class="panel-links"><button type="button" class="link-btn" onclick="openProjectModal(' +
    jsArg(p.id) +
    ')">编辑基础信息</button></div></div>' +
    goal +
    '<div class="info-grid">' +
    infoCell("所属板块", p.sector ? '<span class="tag">' + esc(p.sector) + "</span>" : muted("不限定板块")) +
    infoCell("负责人", p.owner ? esc(p.owner) : muted("未指定")) +
    infoCell("目标截止日期", p.dueDate ? '<span class="tag">' + esc(p.dueDate) + "</span>" : muted("未设定")) +
    infoCell("绑定本地资料目录", mount) +
    infoCell("外部系统映射", external) +
    infoCell("更新记录", esc("创建 " + fmtTime(p.createdAt) + " · 更新 " + fmtTime(p.updatedAt))) +
    '</div></section><section class="panel"><div class="panel-head"><h3 class="panel-title">未完成待办四象限分布</h3><div class="panel-links"><button type="button" class="link-btn" onclick="jumpToTasks({view: \'matrix\', project: ' +
    jsArg(p.id) +
    '})">在四象限看板打开 ↗</button></div></div><div class="quad-figures">' +
    quads +
    "</div></section>"
  );
}

function renderProjectTasksTab(p, tasks) {
  const shown = tasks.filter(passesProjectTaskFilter);
  return (
    '<div class="tab-toolbar"><div class="chip-row">' +
    renderTaskFilterBar(tasks) +
    '</div><div class="tab-toolbar-actions"><button type="button" class="btn btn-sm" onclick="jumpToTasks({view: \'matrix\', project: ' +
    jsArg(p.id) +
    '})">四象限视图</button>' +
    (p.status === "archived"
      ? ""
      : '<button type="button" class="btn btn-primary btn-sm" onclick="openCreateModal(' + jsArg(p.id) + ')">新建待办</button>') +
    "</div></div>" +
    (shown.length
      ? '<div class="card-grid wide">' + shown.map((t0) => renderTaskCard(t0, true)).join("") + "</div>"
      : '<div class="empty-state">当前筛选下暂无待办事项</div>')
  );
}

function timelineSourceLabel(source) {
  if (!source) return "记录";
  return TIMELINE_SOURCE_LABEL[source] || source;
}

function renderProjectUpdatesTab(p) {
  const updates = updatesOfProject(p.id);
  const rows = updates
    .map(
      (u) =>
        '<button type="button" class="timeline-row" onclick="openDrawer(' +
        jsArg(u.taskId) +
        ')"><span class="timeline-time">' +
        esc(fmtTime(u.createdAt)) +
        '</span><span class="quad-tag ' +
        quadClass(u.taskQuad) +
        '">' +
        esc(quadCode(u.taskQuad)) +
        '</span><span class="tag">' +
        esc(timelineSourceLabel(u.source)) +
        '</span><span class="timeline-text"><span class="timeline-task">' +
        esc(u.taskTitle) +
        '</span><span class="timeline-content">' +
        esc(u.content) +
        "</span></span></button>"
    )
    .join("");
  return (
    '<section class="panel"><div class="panel-head"><h3 class="panel-title">项目进展时间线（' +
    updates.length +
    ' 条）</h3><div class="panel-links"><button type="button" class="btn btn-sm" onclick="copyProjectReportMarkdown(' +
    jsArg(p.id) +
    ')"><svg class="ico"><use href="#ico-copy"></use></svg>复制项目复盘 MD</button></div></div>' +
    (rows
      ? '<div class="timeline-list">' + rows + "</div>"
      : '<div class="empty-state">该项目下暂无进展流水；在任意待办抽屉或通过对话汇报进展后会自动汇入此处。</div>') +
    "</section>"
  );
}

function renderProjectDocHitsHtml() {
  const hits = list(state.projectDocHits);
  if (!hits.length) {
    return '<div class="muted-note">暂未在挂载目录中匹配到同名文档（可在编辑项目时绑定专属挂载目录）。</div>';
  }
  return hits
    .map(
      (h) =>
        '<button type="button" class="doc-hit" onclick="openMountPreviewFromHit(' +
        jsArg(h.alias) +
        ", " +
        jsArg(h.relPath) +
        ')"><span class="doc-hit-head"><span class="tag">@' +
        esc(h.alias) +
        '</span><span class="doc-hit-path">' +
        esc(h.relPath) +
        '</span></span><span class="doc-hit-name">' +
        esc(h.name) +
        '</span><span class="doc-hit-snippet">' +
        esc(h.snippet) +
        "</span></button>"
    )
    .join("");
}

function renderProjectKnowledgeTab(p) {
  const memories = memoriesOfProject(p);
  const cards = memories
    .map(
      (m) =>
        '<div class="memory-tile' +
        (m.pinned ? " pinned" : "") +
        '"><div class="memory-tile-head"><span class="tag">' +
        esc(MEM_CAT_LABEL[m.category] || m.category) +
        "</span>" +
        (m.pinned ? '<span class="pin-mark" title="常驻置顶"><svg class="ico"><use href="#ico-pin"></use></svg>置顶</span>' : "") +
        '<button type="button" class="link-btn" onclick="openMemoryModal(' +
        jsArg(m.id) +
        ')">编辑</button></div><div class="memory-tile-title">' +
        esc(m.title) +
        '</div><div class="md">' +
        renderMarkdownHtml(m.content) +
        "</div></div>"
    )
    .join("");
  const alias = trimText(p.mountAlias);
  return (
    '<section class="panel"><div class="panel-head"><h3 class="panel-title">关联长期记忆（' +
    memories.length +
    '）</h3><div class="panel-links"><button type="button" class="btn btn-sm" onclick="openMemoryModalForProject(' +
    jsArg(p.name) +
    ')">记录项目记忆</button></div></div>' +
    (cards
      ? '<div class="memory-tiles">' + cards + "</div>"
      : '<div class="muted-note">暂未匹配到提及本项目的长期记忆，点击右上角可随时沉淀关键决策或客户背景。</div>') +
    '</section><section class="panel"><div class="panel-head"><h3 class="panel-title">挂载资料与文档命中</h3>' +
    (alias
      ? '<div class="panel-links"><button type="button" class="link-btn" onclick="jumpToMount(' +
        jsArg(alias) +
        ')">' +
        esc("打开绑定目录 @" + alias + " ↗") +
        "</button></div>"
      : "") +
    '</div><div id="project-docs-box" class="doc-hits">' +
    renderProjectDocHitsHtml() +
    "</div></section>"
  );
}

function renderProjectDetail(p) {
  const tasks = tasksOfProject(p.id);
  const tabs = {
    overview: () => renderProjectOverviewTab(p, tasks),
    tasks: () => renderProjectTasksTab(p, tasks),
    updates: () => renderProjectUpdatesTab(p),
    knowledge: () => renderProjectKnowledgeTab(p),
    autopilot: () => renderProjectAutopilotTabHtml(p),
  };
  return (
    renderProjectHead(p, tasks) +
    renderProjectTabs(p, tasks) +
    '<div class="tab-panel" role="tabpanel">' +
    (tabs[state.activeProjectTab] || tabs.overview)() +
    "</div>"
  );
}

function renderProjectsPage(stage) {
  const projects = list(state.projects).filter(isObject);
  const active = projects.filter((p) => p.status === "active").length;
  const looseOpen = tasksOfProject(NO_PROJECT).filter(isOpenTask).length;
  const shownId = resolveShownProjectId();
  const project = shownId === NO_PROJECT ? null : projectById(shownId);
  keepFocusWhileDrawing(() => {
    stage.innerHTML =
      '<div class="page-head"><div><h1 class="page-title">项目管理</h1><div class="page-sub">' +
      esc("共 " + projects.length + " 个项目（" + active + " 个进行中）· 独立事项 " + looseOpen + " 条未完成") +
      '</div></div><div class="page-actions"><button type="button" class="btn btn-primary" onclick="openProjectModal()"><svg class="ico"><use href="#ico-plus"></use></svg>新建项目</button></div></div>' +
      '<div class="projects-layout">' +
      renderProjectRail(shownId) +
      '<div class="project-detail">' +
      (project ? renderProjectDetail(project) : renderLooseDetail()) +
      "</div></div>";
  });
  if (!project) return;
  if (state.activeProjectTab === "knowledge") loadProjectDocHits(project);
  else if (state.activeProjectTab === "autopilot" && !state.projectJobsCache[project.id]) loadProjectJobs(project.id, false);
}

// ---------------------------------------------------------------------------
// Document hits, the question to the assistant, the report, memories
// ---------------------------------------------------------------------------

async function loadProjectDocHits(project) {
  const key = [project.id, project.name, project.slug].join(":");
  if (key === state.projectDocHitsKey) return;
  state.projectDocHitsKey = key;
  state.projectDocHits = [];
  const box = byId("project-docs-box");
  if (box) box.innerHTML = renderProjectDocHitsHtml();
  const slug = trimText(project.slug);
  const query = Array.from(slug).length >= 2 ? slug : trimText(project.name);
  try {
    const data = await api("/api/mounts/search?q=" + encodeURIComponent(query));
    // An answer for a project no longer looked up is dropped.
    if (state.projectDocHitsKey !== key) return;
    state.projectDocHits = list(data.hits).filter(isObject).slice(0, PROJECT_DOC_HITS);
    const again = byId("project-docs-box");
    if (again) again.innerHTML = renderProjectDocHitsHtml();
  } catch (e) {
    // Hits are a hint; the tab works without them.
  }
}

function askAIAboutProject(id) {
  const project = projectById(id);
  if (!project) return;
  openAssistantPane();
  const refs = state.attachedContextRefs.pane;
  if (!refs.some((r) => r.kind === "project" && r.id === project.id)) {
    refs.push({ kind: "project", kindLabel: "项目", id: project.id, label: project.name });
  }
  renderContextRefBar("pane");
  const input = byId("pane-chat-input");
  if (!input) return;
  input.value =
    "请基于项目「" + project.name + "」的当前待办、最近进展和关联记忆，帮我梳理当前真实状态、核心卡点和下一步最高杠杆动作。";
  submitCommand("text", "pane");
}

function buildProjectReportMarkdown(project) {
  const tasks = tasksOfProject(project.id);
  const counts = taskCounts(tasks);
  let status = "- 状态：" + (PROJECT_STATUS_LABEL[project.status] || project.status || "");
  if (project.sector) status += " · 板块：" + project.sector;
  if (project.owner) status += " · 负责人：" + project.owner;
  const facts = [status];
  if (trimText(project.goal)) facts.push("- 目标：" + trimText(project.goal));
  facts.push("- 待办进度：已完成 " + counts.done + " / 共 " + counts.total + " 项（未完成 " + counts.open + " 项）");
  const openLines = tasks.filter(isOpenTask).map((t0) => {
    let detail = STATUS_LABEL[t0.status] || t0.status || "";
    if (t0.owner) detail += " · " + t0.owner;
    if (t0.dueDate) detail += " · 截止 " + t0.dueDate;
    return "- [" + quadCode(t0.quad) + "] " + t0.title + "（" + detail + "）";
  });
  const doneLines = tasks.filter((t0) => !isOpenTask(t0)).map((t0) => "- [x] " + t0.title);
  const blocks = [
    ["# 项目复盘：" + project.name + (project.slug ? " (@" + project.slug + ")" : "")],
    facts,
    ["## 未完成待办", ...(openLines.length ? openLines : ["- （无）"])],
    ["## 已完成事项", ...(doneLines.length ? doneLines : ["- （无）"])],
  ];
  return blocks.map((b) => b.join("\n")).join("\n\n");
}

async function copyProjectReportMarkdown(id) {
  const project = projectById(id);
  if (!project) return;
  try {
    await navigator.clipboard.writeText(buildProjectReportMarkdown(project));
    showToast("已复制「" + project.name + "」Markdown 复盘");
  } catch (e) {
    // Without clipboard access there is nothing to tell the owner here.
  }
}

function openMemoryModalForProject(name) {
  openMemoryModal();
  const title = byId("mem-title");
  if (!title) return;
  if (!trimText(title.value)) title.value = String(name == null ? "" : name) + " · ";
  title.focus();
}
