// The project modal (create and edit), archiving, restoring and deleting a
// project. The form is static markup of the shell; this fills and reads it.

const PROJECT_COLORS = [
  ["#22c55e", "绿色"],
  ["#3b82f6", "蓝色"],
  ["#6366f1", "靛蓝"],
  ["#f59e0b", "琥珀"],
  ["#ec4899", "玫红"],
  ["#0ea5e9", "青蓝"],
  ["#64748b", "石板灰"],
];

function renderProjectSwatches(selected) {
  const box = byId("proj-swatches");
  if (!box) return;
  box.innerHTML = PROJECT_COLORS.map(
    ([color, name]) =>
      '<button type="button" class="swatch' +
      (color === selected ? " active" : "") +
      '" style="background:' +
      color +
      '" title="' +
      esc(name) +
      '" aria-label="' +
      esc(name) +
      '" aria-pressed="' +
      (color === selected) +
      '" data-color="' +
      color +
      '" onclick="pickProjectColor(' +
      jsArg(color) +
      ')"></button>'
  ).join("");
}

function pickProjectColor(color) {
  setField("proj-color", color);
  document.querySelectorAll("#proj-swatches .swatch").forEach((el) => {
    const on = el.getAttribute("data-color") === color;
    el.classList.toggle("active", on);
    el.setAttribute("aria-pressed", String(on));
  });
}

function openProjectModal(id) {
  populateSectorSelects();
  populateProjectSelects();
  const project = id ? projectById(id) : null;
  setText("project-modal-title", project ? "编辑项目" : "新建项目");
  const p = project || {};
  setField("proj-id", project ? project.id : "");
  setField("proj-name", p.name);
  setField("proj-slug", p.slug);
  selectKeeping("proj-sector", p.sector || "", p.sector + "（已保留原值）");
  selectKeeping("proj-status", p.status || "active");
  setField("proj-owner", project ? p.owner : getBotIdentity().ownerName);
  setField("proj-due-date", p.dueDate);
  selectKeeping("proj-mount", p.mountAlias || "", "@" + p.mountAlias + "（已保留原绑定）");
  selectKeeping("proj-ext-source", p.externalSource || "", p.externalSource + "（已保留原值）");
  setField("proj-ext-id", p.externalId);
  const color = (project && p.color) || DEFAULT_PROJECT_COLOR;
  setField("proj-color", color);
  renderProjectSwatches(color);
  setField("proj-goal", p.goal);
  showModal("project-modal");
  const name = byId("proj-name");
  if (name) name.focus();
}

function closeProjectModal() {
  closeModal("project-modal");
}

// An answer to a project change carries the fresh lists the pages draw from.
function takeProjectAnswer(data) {
  takeAnswerLists(data, ["projects", "tasks", "stats"]);
  reconcileSelectedProject();
  populateSectorSelects();
  populateProjectSelects();
}

let savingProject = false;

async function submitProjectForm(event) {
  if (event) event.preventDefault();
  if (savingProject) return;
  const id = fieldText("proj-id");
  const body = {
    name: trimText(fieldText("proj-name")),
    slug: trimText(fieldText("proj-slug")),
    sector: fieldText("proj-sector"),
    status: fieldText("proj-status"),
    color: fieldText("proj-color"),
    owner: trimText(fieldText("proj-owner")),
    dueDate: fieldText("proj-due-date"),
    mountAlias: fieldText("proj-mount"),
    externalSource: fieldText("proj-ext-source"),
    externalId: trimText(fieldText("proj-ext-id")),
    goal: trimText(fieldText("proj-goal")),
  };
  savingProject = true;
  const submit = byId("proj-submit");
  if (submit) submit.disabled = true;
  try {
    const url = id ? "/api/projects/" + encodeURIComponent(id) : "/api/projects";
    const data = await api(url, { method: id ? "PATCH" : "POST", body: JSON.stringify(body) });
    takeProjectAnswer(data);
    if (isObject(data.project) && data.project.id) state.activeProjectId = data.project.id;
    closeProjectModal();
    renderAll();
    showToast(id ? "项目已更新" : "新项目已创建");
  } catch (e) {
    showToast(errText(e), 3500);
  } finally {
    savingProject = false;
    if (submit) submit.disabled = false;
  }
}

async function toggleProjectArchive(id, nextStatus) {
  try {
    const data = await api("/api/projects/" + encodeURIComponent(id), {
      method: "PATCH",
      body: JSON.stringify({ status: nextStatus }),
    });
    takeProjectAnswer(data);
    renderAll();
    showToast(nextStatus === "archived" ? "项目已归档" : "项目已恢复为进行中");
  } catch (e) {
    showToast(errText(e), 3500);
  }
}

async function deleteProject(id) {
  const project = projectById(id);
  const name = (project && project.name) || id;
  if (!window.confirm("确定删除项目「" + name + "」吗？项目下的待办会保留为独立事项，不会被删除。")) return;
  try {
    const data = await api("/api/projects/" + encodeURIComponent(id), { method: "DELETE" });
    takeProjectAnswer(data);
    if (state.selectedProject === id) state.selectedProject = "all";
    if (state.activeProjectId === id) state.activeProjectId = "";
    delete state.projectJobsCache[id];
    renderAll();
    showToast("项目已删除（相关待办已转为独立事项）");
  } catch (e) {
    showToast(errText(e), 3500);
  }
}
