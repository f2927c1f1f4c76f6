// The task drawer (details, done items and the progress log of one task,
// saved field by field) and the create-task modal. Both forms are static
// markup of the shell; this fills and reads them.

const TASK_UPDATE_SOURCE_LABEL = { voice: "语音", ai: "AI 助理", manual: "手动", seed: "初始基线" };
const DRAWER_BASIC_FIELDS = [
  ["title", "d-title"],
  ["quad", "d-quad"],
  ["sector", "d-sector"],
  ["projectId", "d-project"],
  ["status", "d-status"],
  ["owner", "d-owner"],
  ["due", "d-due"],
  ["dueDate", "d-due-date"],
  ["note", "d-note"],
];

// The last full record the drawer showed: answers to changes may come
// without the progress log, which then stays as it was.
let drawerTask = null;

function fieldText(id) {
  const el = byId(id);
  return el ? String(el.value == null ? "" : el.value) : "";
}

function setField(id, value) {
  const el = byId(id);
  if (el) el.value = value == null ? "" : String(value);
}

// A select shows a stored value even when its list no longer offers it, so
// that saving the other fields does not change it.
function selectKeeping(id, value, label) {
  const sel = byId(id);
  if (!sel) return;
  const v = value == null ? "" : String(value);
  sel.querySelectorAll("option[data-kept]").forEach((o) => o.remove());
  if (v && !Array.from(sel.options).some((o) => o.value === v)) {
    const opt = document.createElement("option");
    opt.value = v;
    opt.textContent = label || v;
    opt.setAttribute("data-kept", "");
    sel.appendChild(opt);
  }
  sel.value = v;
}

function drawerVoiceRunning() {
  return state.voiceTarget === "drawer" && (state.voiceActive || state.voiceStarting || state.voiceTranscribing);
}

// Only links into the web or this service open from the drawer; a stored
// link is text from anyone who could create a task.
function safeLink(value) {
  const v = trimText(value);
  return /^(https?:\/\/|\/(?!\/))/i.test(v) ? v : "";
}

async function openDrawer(taskId) {
  state.activeTaskId = taskId;
  try {
    const data = await api(taskUrl(taskId));
    if (state.activeTaskId !== taskId) return;
    populateDrawer(data.task);
    byId("drawer-backdrop").classList.remove("hidden");
    byId("task-drawer").classList.remove("hidden");
  } catch (e) {
    if (state.activeTaskId === taskId) state.activeTaskId = null;
    showToast(errText(e));
  }
}

function closeDrawer() {
  if (drawerVoiceRunning()) stopVoiceCapture(true);
  state.activeTaskId = null;
  drawerTask = null;
  const backdrop = byId("drawer-backdrop");
  const drawer = byId("task-drawer");
  if (backdrop) backdrop.classList.add("hidden");
  if (drawer) drawer.classList.add("hidden");
}

function renderDrawerBadges(task) {
  const quadBadge = byId("d-quad-badge");
  if (quadBadge) {
    quadBadge.textContent = quadCode(task.quad);
    quadBadge.className = "quad-tag " + quadClass(task.quad);
  }
  setText("d-sector-badge", task.sector || "");
  const projectBadge = byId("d-project-badge");
  if (projectBadge) {
    const project = projectOfTask(task);
    const name = task.projectName || (project && project.name) || "";
    projectBadge.classList.toggle("hidden", !task.projectId);
    projectBadge.innerHTML = task.projectId
      ? colorDot(task.projectColor || (project && project.color), DEFAULT_PROJECT_COLOR) + esc(name || task.projectId)
      : "";
  }
  const link = byId("d-source-link");
  if (link) {
    const href = safeLink(task.sourceLink);
    link.classList.toggle("hidden", !href);
    if (href) link.setAttribute("href", href);
    else link.removeAttribute("href");
  }
}

function renderDrawerDoneItems(task) {
  const box = byId("d-done-list");
  if (!box) return;
  const items = list(task.doneItems);
  box.innerHTML = items.length
    ? items
        .map(
          (item, i) =>
            '<div class="done-row"><svg class="ico"><use href="#ico-check-circle"></use></svg><span class="done-text">' +
            esc(item) +
            '</span><button type="button" class="icon-btn sm" title="移除" aria-label="' +
            esc("移除：" + item) +
            '" onclick="removeDoneItem(' +
            i +
            ')"><svg class="ico"><use href="#ico-x"></use></svg></button></div>'
        )
        .join("")
    : '<div class="muted-note">暂未记录已完成子里程碑</div>';
}

function renderDrawerUpdates(updates) {
  const box = byId("d-updates-list");
  if (!box) return;
  const rows = list(updates).filter(isObject);
  box.innerHTML = rows.length
    ? rows
        .map((u) => {
          const source = TASK_UPDATE_SOURCE_LABEL[u.source] || u.source || "";
          return (
            '<div class="update-row"><div class="update-meta">' +
            esc(fmtTime(u.createdAt)) +
            (source ? " · " + esc(source) : "") +
            '</div><div class="update-content">' +
            esc(u.content) +
            "</div></div>"
          );
        })
        .join("")
    : '<div class="muted-note">暂无进展流水</div>';
}

function populateDrawer(task) {
  if (!isObject(task)) return;
  if (!Array.isArray(task.updates) && drawerTask && drawerTask.id === task.id) {
    task = Object.assign({}, task, { updates: drawerTask.updates });
  }
  drawerTask = task;
  populateSectorSelects();
  populateProjectSelects();
  renderDrawerBadges(task);
  setField("d-title", task.title);
  selectKeeping("d-quad", task.quad);
  selectKeeping("d-sector", task.sector);
  selectKeeping("d-project", task.projectId || "", task.projectName);
  selectKeeping("d-status", task.status, STATUS_LABEL[task.status]);
  setField("d-owner", task.owner);
  setField("d-due", task.due);
  setField("d-due-date", task.dueDate);
  setField("d-note", task.note);
  renderDrawerDoneItems(task);
  renderDrawerUpdates(task.updates);
}

function drawerAnswer(data) {
  replaceTaskInState(data.task, data.stats, data.projects);
  populateDrawer(data.task);
}

async function patchDrawerTask(patch) {
  const id = state.activeTaskId;
  if (!id) return null;
  try {
    return await api(taskUrl(id), { method: "PATCH", body: JSON.stringify(patch) });
  } catch (e) {
    showToast(errText(e));
    return null;
  }
}

async function saveDrawerBasic() {
  const patch = {};
  for (const [key, id] of DRAWER_BASIC_FIELDS) patch[key] = fieldText(id);
  const data = await patchDrawerTask(patch);
  if (!data) return;
  drawerAnswer(data);
  refreshUpdates();
  showToast("已自动保存");
}

function setDrawerQuickDate(offset, text) {
  setField("d-due-date", offset === null ? "" : getLocalDateStr(offset));
  setField("d-due", text);
  saveDrawerBasic();
}

async function addDoneItemFromDrawer() {
  const text = trimText(fieldText("d-new-done-item"));
  if (!text) return;
  const data = await patchDrawerTask({ addDoneItem: text });
  if (!data) return;
  setField("d-new-done-item", "");
  drawerAnswer(data);
  refreshUpdates();
  showToast("已添加里程碑");
}

async function removeDoneItem(index) {
  const task = findTask(state.activeTaskId) || drawerTask;
  if (!task) return;
  const items = list(task.doneItems).filter((_, i) => i !== Number(index));
  const data = await patchDrawerTask({ doneItems: items });
  if (data) drawerAnswer(data);
}

async function submitDrawerProgress() {
  if (drawerVoiceRunning()) stopVoiceCapture(true);
  const id = state.activeTaskId;
  const content = trimText(fieldText("d-progress-input"));
  if (!id || !content) return;
  const milestone = byId("d-as-milestone");
  try {
    const data = await api(taskUrl(id) + "/updates", {
      method: "POST",
      body: JSON.stringify({ content, markAsDoneItem: !!(milestone && milestone.checked), source: "manual" }),
    });
    setField("d-progress-input", "");
    if (milestone) milestone.checked = false;
    takeAnswerLists(data, ["recentUpdates"]);
    drawerAnswer(data);
    renderSidebar();
    showToast("进展已记录");
  } catch (e) {
    showToast(errText(e));
  }
}

async function deleteCurrentTask() {
  const id = state.activeTaskId;
  if (!id || !window.confirm("确定删除这条事项及其历史进展记录吗？")) return;
  try {
    const data = await api(taskUrl(id), { method: "DELETE" });
    state.tasks = list(state.tasks).filter((t0) => !(isObject(t0) && t0.id === id));
    takeAnswerLists(data, ["stats", "projects"]);
    if (Array.isArray(data.projects)) populateProjectSelects();
    closeDrawer();
    refreshUpdates();
    renderAll();
    showToast("事项已删除");
  } catch (e) {
    showToast(errText(e));
  }
}

// ---------------------------------------------------------------------------
// Create-task modal
// ---------------------------------------------------------------------------

function isProjectId(value) {
  return !!value && value !== "all" && value !== "none";
}

function openCreateModal(projectId) {
  populateSectorSelects();
  populateProjectSelects();
  showModal("create-modal");
  if (state.selectedSector !== "all") selectKeeping("c-sector", state.selectedSector);
  let project = "";
  if (typeof projectId === "string" && projectId) project = projectId;
  else if (isProjectId(state.selectedProject)) project = state.selectedProject;
  const sel = byId("c-project");
  if (sel) sel.value = Array.from(sel.options).some((o) => o.value === project) ? project : "";
  onCreateProjectChange();
  const owner = trimText(fieldText("c-owner"));
  if (!owner || owner === DEFAULT_OWNER_NAME) setField("c-owner", getBotIdentity().ownerName);
  const title = byId("c-title");
  if (title) title.focus();
}

function closeCreateModal() {
  closeModal("create-modal");
}

// A chosen project brings its own sector along when the list offers it.
function onCreateProjectChange() {
  const id = fieldText("c-project");
  const project = list(state.projects).find((p) => p.id === id);
  const sector = byId("c-sector");
  if (!project || !project.sector || !sector) return;
  if (Array.from(sector.options).some((o) => o.value === project.sector)) sector.value = project.sector;
}

function setCreateQuickDate(offset, text) {
  setField("c-due-date", getLocalDateStr(offset));
  setField("c-due", text);
}

let creatingTask = false;

async function submitCreateTask(event) {
  if (event) event.preventDefault();
  if (creatingTask) return;
  const body = {
    title: trimText(fieldText("c-title")),
    quad: fieldText("c-quad"),
    sector: fieldText("c-sector"),
    projectId: fieldText("c-project"),
    owner: trimText(fieldText("c-owner")),
    due: trimText(fieldText("c-due")),
    dueDate: fieldText("c-due-date"),
    note: trimText(fieldText("c-note")),
  };
  creatingTask = true;
  const submit = byId("c-submit");
  if (submit) submit.disabled = true;
  try {
    const data = await api("/api/tasks", { method: "POST", body: JSON.stringify(body) });
    for (const id of ["c-title", "c-due", "c-due-date", "c-note"]) setField(id, "");
    closeCreateModal();
    replaceTaskInState(data.task, data.stats, data.projects);
    refreshUpdates();
    showToast("新事项已保存");
  } catch (e) {
    showToast(errText(e));
  } finally {
    creatingTask = false;
    if (submit) submit.disabled = false;
  }
}
