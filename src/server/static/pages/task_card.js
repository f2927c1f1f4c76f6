// The task card that every page listing tasks draws, the drag rules that
// move cards between quadrants and time columns, and the one-field changes
// sent from cards and rows, with the redraw that follows each answer.

const QUAD_RANK = { q1: 1, q2: 2, q3: 3, q4: 4 };
const STATUS_RANK = { blocked: 0, in_progress: 1, open: 2, frozen: 3, done: 4 };
const DEFAULT_SECTOR_COLOR = "#64748b";
const DEFAULT_PROJECT_COLOR = "#22c55e";

// What a drop on a time column sets: the date offset from today (null
// clears it) and the due text.
const TIME_COLUMN_DROP = {
  overdue: { offset: -1, due: "已过期" },
  today: { offset: 0, due: "今日" },
  next3: { offset: 2, due: "3 天内" },
  next7: { offset: 5, due: "7 天内" },
  later: { offset: null, due: "待排期" },
};

function quadRank(quad) {
  return QUAD_RANK[quad] || 9;
}

function statusRank(status) {
  return Object.prototype.hasOwnProperty.call(STATUS_RANK, status) ? STATUS_RANK[status] : 9;
}

function quadCode(quad) {
  return String(quad || "").toUpperCase();
}

// The class suffix of a quadrant's colours; anything unknown draws neutral.
function quadClass(quad) {
  return QUAD_RANK[quad] ? quad : "qx";
}

function sectorColor(name) {
  return Object.prototype.hasOwnProperty.call(SECTOR_COLORS, name) ? SECTOR_COLORS[name] : DEFAULT_SECTOR_COLOR;
}

// Colours from records end up in a style attribute; only plain hex forms do.
function safeColor(value, fallback) {
  const v = String(value == null ? "" : value).trim();
  return /^#[0-9a-fA-F]{3,8}$/.test(v) ? v : fallback;
}

function colorDot(color, fallback) {
  return '<span class="dot" style="background:' + safeColor(color, fallback) + '"></span>';
}

// The first n characters, counted as code points.
function cutChars(text, n) {
  return Array.from(String(text == null ? "" : text))
    .slice(0, n)
    .join("");
}

function findTask(id) {
  return list(state.tasks).find((t0) => isObject(t0) && t0.id === id) || null;
}

function taskUrl(id) {
  return "/api/tasks/" + encodeURIComponent(id);
}

function isOpenTask(task) {
  return task.status !== "done";
}

function projectOfTask(task) {
  if (!task.projectId) return null;
  return list(state.projects).find((p) => p.id === task.projectId) || null;
}

function renderProjectPill(task) {
  if (!task.projectId) return "";
  const project = projectOfTask(task);
  const name = task.projectName || (project && project.name) || task.projectId;
  const color = task.projectColor || (project && project.color);
  return (
    '<span class="project-pill" title="' +
    esc("所属项目：" + name) +
    '">' +
    colorDot(color, DEFAULT_PROJECT_COLOR) +
    esc(name) +
    "</span>"
  );
}

function renderDueBadge(task, schedule) {
  const open = isOpenTask(task);
  let label;
  if (task.dueDate) {
    label = task.dueDate + (open && schedule.bucket === "overdue" ? " · " + schedule.label : "");
  } else {
    label = task.due;
  }
  if (!label) return "";
  const urgent = open && (schedule.bucket === "overdue" || schedule.bucket === "today");
  return '<span class="due-badge ' + (urgent ? schedule.tagClass : "plain") + '">' + esc(label) + "</span>";
}

function renderTaskCard(task, showQuadTag, forceCompact) {
  const t0 = task || {};
  const compact = forceCompact === undefined || forceCompact === null ? state.taskCompact : !!forceCompact;
  const schedule = resolveTaskSchedule(t0);
  const done = t0.status === "done";
  const blocked = t0.status === "blocked";
  const doneItems = list(t0.doneItems);
  const latest = isObject(t0.latestUpdate) ? t0.latestUpdate : null;
  const id = jsArg(t0.id);

  const meta = [];
  if (showQuadTag) meta.push('<span class="quad-tag ' + quadClass(t0.quad) + '">' + esc(quadCode(t0.quad)) + "</span>");
  meta.push(renderProjectPill(t0));
  if (t0.sector) meta.push('<span class="sector-label">' + colorDot(sectorColor(t0.sector)) + esc(t0.sector) + "</span>");
  if (done) meta.push('<span class="state-tag done">已完成</span>');
  else if (blocked) meta.push('<span class="state-tag blocked">阻塞</span>');
  if (t0.owner) meta.push('<span class="owner-label">' + esc(t0.owner) + "</span>");
  meta.push(renderDueBadge(t0, schedule));
  if (compact) {
    const hint = [];
    if (doneItems.length) hint.push("已落地 " + doneItems.length);
    if (latest && latest.createdAt) hint.push(fmtTime(latest.createdAt));
    if (hint.length) meta.push('<span class="card-hint">' + esc(hint.join(" · ")) + "</span>");
  }

  let details = "";
  if (!compact) {
    if (doneItems.length) {
      details +=
        '<div class="done-chips">' +
        doneItems
          .slice(0, 3)
          .map((item) => '<span class="done-chip"><svg class="ico"><use href="#ico-check"></use></svg>' + esc(item) + "</span>")
          .join("") +
        (doneItems.length > 3 ? '<span class="done-chip more">+' + (doneItems.length - 3) + "</span>" : "") +
        "</div>";
    }
    if (latest && latest.content) {
      details +=
        '<div class="card-latest"><span class="card-latest-time">' +
        esc(fmtTime(latest.createdAt)) +
        "</span>" +
        esc(latest.content) +
        "</div>";
    }
  }

  const classes = ["task-card"];
  if (compact) classes.push("compact");
  if (done) classes.push("done");
  if (blocked) classes.push("blocked");
  return (
    '<div class="' +
    classes.join(" ") +
    '" draggable="true" tabindex="0" data-task-id="' +
    esc(t0.id) +
    '" ondragstart="onCardDragStart(event, ' +
    id +
    ')" ondragend="onCardDragEnd()" onclick="openDrawer(' +
    id +
    ')" onkeydown="onCardKeydown(event, ' +
    id +
    ')"><div class="task-card-top"><input type="checkbox" class="task-check" title="标记完成" aria-label="' +
    esc("标记完成：" + (t0.title || "")) +
    '"' +
    (done ? " checked" : "") +
    ' onclick="event.stopPropagation()" onchange="quickToggleDone(' +
    id +
    ', this.checked)"><span class="task-title">' +
    esc(t0.title) +
    '</span></div><div class="task-meta">' +
    meta.join("") +
    "</div>" +
    details +
    "</div>"
  );
}

// Enter on a focused card opens it, as a click does.
function onCardKeydown(event, id) {
  if (event.target !== event.currentTarget || isIMEEvent(event)) return;
  if (event.key === "Enter") {
    event.preventDefault();
    openDrawer(id);
  }
}

// ---------------------------------------------------------------------------
// Dragging
// ---------------------------------------------------------------------------

function onCardDragStart(event, id) {
  state.dragTaskId = id;
  if (event.dataTransfer) {
    event.dataTransfer.setData("text/plain", String(id));
    event.dataTransfer.effectAllowed = "move";
  }
}

function onCardDragEnd() {
  state.dragTaskId = null;
  document.querySelectorAll(".drop-target.drag-over").forEach((el) => el.classList.remove("drag-over"));
}

function onQuadDragOver(event) {
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = "move";
  event.currentTarget.classList.add("drag-over");
}

function onQuadDragLeave(event) {
  const column = event.currentTarget;
  if (event.relatedTarget && column.contains(event.relatedTarget)) return;
  column.classList.remove("drag-over");
}

// Only the card this page started dragging moves; text dropped from
// elsewhere carries no task.
function takeDraggedTask(event) {
  event.preventDefault();
  event.currentTarget.classList.remove("drag-over");
  const id = state.dragTaskId;
  state.dragTaskId = null;
  return id == null ? null : findTask(id);
}

function onQuadDrop(event, quad) {
  const task = takeDraggedTask(event);
  if (!task || task.quad === quad) return;
  inlinePatchTask(task.id, { quad }, "已移动至 " + quadCode(quad));
}

function onTimeColDrop(event, bucket) {
  const task = takeDraggedTask(event);
  const drop = TIME_COLUMN_DROP[bucket];
  if (!task || !drop) return;
  const dueDate = drop.offset === null ? "" : getLocalDateStr(drop.offset);
  inlinePatchTask(task.id, { dueDate, due: drop.due }, "已排期至「" + drop.due + "」");
}

// ---------------------------------------------------------------------------
// Changes and their answers
// ---------------------------------------------------------------------------

async function inlinePatchTask(id, patch, toastText) {
  try {
    const data = await api(taskUrl(id), { method: "PATCH", body: JSON.stringify(patch) });
    replaceTaskInState(data.task, data.stats, data.projects);
    refreshUpdates();
    showToast(toastText || "已更新");
  } catch (e) {
    showToast(errText(e));
    // A select or check box shows what was tried; the page shows what holds.
    renderMainStage();
  }
}

function quickToggleDone(id, checked) {
  if (checked) inlinePatchTask(id, { status: "done" }, "已标记完成");
  else inlinePatchTask(id, { status: "open" }, "已重新打开");
}

function replaceTaskInState(task, stats, projects) {
  if (isObject(task)) {
    const at = state.tasks.findIndex((t0) => isObject(t0) && t0.id === task.id);
    if (at >= 0) state.tasks[at] = task;
    else state.tasks.unshift(task);
  }
  if (isObject(stats)) state.stats = stats;
  if (Array.isArray(projects)) {
    state.projects = projects;
    populateProjectSelects();
  }
  renderSidebar();
  renderMainStage();
}

async function refreshUpdates() {
  try {
    const data = await api("/api/updates?limit=60");
    state.recentUpdates = list(data.updates);
    setText("badge-updates-total", num(state.recentUpdates.length));
    if (state.currentPage === "review" || state.currentPage === "overview") renderMainStage();
  } catch (e) {
    // The list refreshes again with the next change or sync.
  }
}
