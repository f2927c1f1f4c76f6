// The folder-picker modal that mounts new material folders: the system's
// folder dialog (one folder a time), a browser of the machine's folders with
// check boxes, and the queue of chosen folders with their aliases and
// descriptions, mounted in one request.

const ALIAS_MAX_CHARS = 24;
let pickerDialogBusy = false;

function trimTrailingSeparators(path) {
  let p = String(path == null ? "" : path).trim();
  while (p.length > 1 && (p.endsWith("/") || p.endsWith("\\"))) p = p.slice(0, -1);
  return p;
}

function folderNameOf(path) {
  const p = trimTrailingSeparators(path);
  const parts = p.split(/[\/\\]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "";
}

// A free alias: not (in any letter case) one of the mounts' or the queue's.
function freeAlias(base) {
  const taken = new Set(
    list(state.mounts)
      .map((m) => String(m.alias || "").toLowerCase())
      .concat(state.pickedFolders.map((f) => String(f.alias || "").toLowerCase()))
  );
  let alias = base;
  for (let n = 2; taken.has(alias.toLowerCase()); n++) alias = base + "-" + n;
  return alias;
}

function aliasFromPath(path) {
  let name = (folderNameOf(path) || "dir").toLowerCase();
  name = name.replace(/[^a-z0-9_-]+/g, "-").replace(/^[-_]+|[-_]+$/g, "");
  if (!name) name = "dir-" + (1000 + Math.floor(Math.random() * 9000));
  return name.slice(0, ALIAS_MAX_CHARS);
}

function queuePickedFolder(path, suggestedAlias) {
  const p = trimTrailingSeparators(path);
  if (!p || state.pickedFolders.some((f) => f.path === p)) return false;
  const alias = freeAlias(trimText(suggestedAlias) || aliasFromPath(p));
  state.pickedFolders.push({ path: p, alias, description: (folderNameOf(p) || p) + " 本地资料目录" });
  return true;
}

function unqueuePickedFolder(path) {
  const p = trimTrailingSeparators(path);
  state.pickedFolders = state.pickedFolders.filter((f) => f.path !== p);
}

function openMountModal() {
  state.pickedFolders = [];
  setText("mount-modal-title", "选择本地资料目录（支持一次多选挂载）");
  showModal("mount-modal");
  renderMountModal();
  loadPickerDirs("");
}

async function loadPickerDirs(path) {
  try {
    const data = await api("/api/fs/dirs?path=" + encodeURIComponent(path || ""));
    state.pickerCurPath = String(data.path || "");
    state.pickerParentPath = String(data.parent || "");
    state.pickerDirs = list(data.dirs).filter(isObject);
    state.pickerShortcuts = list(data.shortcuts).filter(isObject);
    state.pickerMountedPaths = isObject(data.mountedPaths) ? data.mountedPaths : {};
  } catch (e) {
    showToast("读取本机目录失败：" + errText(e));
  }
  renderMountModal();
}

async function pickFolderWithSystemDialog() {
  if (pickerDialogBusy) return;
  pickerDialogBusy = true;
  renderMountModal();
  showToast("已打开系统文件夹选择窗口，请在弹出的窗口中选择要挂载的目录…", 3500);
  try {
    const data = await api("/api/mounts/pick-folder", { method: "POST" });
    if (data.canceled === true) {
      showToast("已取消选择");
    } else {
      let n = 0;
      for (const f of list(data.folders).filter(isObject)) {
        if (queuePickedFolder(f.path, f.suggestedAlias)) n++;
      }
      if (n) showToast("已选中 " + n + " 个目录");
    }
  } catch (e) {
    showToast(errText(e), 4200);
  } finally {
    pickerDialogBusy = false;
    renderMountModal();
  }
}

function togglePickerDir(path, checked) {
  if (checked) queuePickedFolder(path);
  else unqueuePickedFolder(path);
  renderMountModal();
}

function queueCurrentPickerDir() {
  queuePickedFolder(state.pickerCurPath);
  renderMountModal();
}

function removePickedFolder(index) {
  state.pickedFolders.splice(Number(index), 1);
  renderMountModal();
}

function clearPickedFolders() {
  state.pickedFolders = [];
  renderMountModal();
}

function setPickedField(index, field, value) {
  const f = state.pickedFolders[Number(index)];
  if (f && (field === "alias" || field === "description")) f[field] = String(value == null ? "" : value);
}

async function confirmMountPicked() {
  if (!state.pickedFolders.length) {
    showToast("请先选择至少一个本地目录");
    return;
  }
  const items = state.pickedFolders.map((f) => ({
    path: f.path,
    alias: trimText(f.alias),
    description: trimText(f.description),
  }));
  try {
    const data = await api("/api/mounts/batch", { method: "POST", body: JSON.stringify({ items }) });
    takeAnswerLists(data, ["mounts", "stats"]);
    populateProjectSelects();
    closeModal("mount-modal");
    state.pickedFolders = [];
    renderSidebar();
    const added = list(data.added).filter(isObject);
    const last = added[added.length - 1];
    if (last && last.alias) {
      state.activeMountAlias = last.alias;
      state.activeMountPath = "";
      state.mountPreview = null;
      state.mountSearchHits = null;
    }
    if (state.currentPage === "mounts" && state.activeMountAlias) {
      await browseMount(state.activeMountAlias, "", false);
    } else {
      renderMainStage();
    }
    showToast("成功挂载 " + added.length + " 个本地资料目录");
  } catch (e) {
    showToast(errText(e), 4000);
  }
}

function renderMountModal() {
  const body = document.querySelector("#mount-modal .modal-body");
  if (!body) return;
  const queued = new Set(state.pickedFolders.map((f) => f.path));
  const mounted = state.pickerMountedPaths || {};
  const shortcuts = list(state.pickerShortcuts)
    .map(
      (s) =>
        '<button type="button" class="kn-pill" onclick="loadPickerDirs(' + jsArg(s.path) + ')">' + esc(s.label) + "</button>"
    )
    .join("");
  const rows = list(state.pickerDirs).length
    ? list(state.pickerDirs)
        .map((d) => {
          const alias = Object.prototype.hasOwnProperty.call(mounted, d.path) ? mounted[d.path] : null;
          return (
            '<div class="pick-row"><input type="checkbox" aria-label="' +
            esc("勾选 " + d.name) +
            '"' +
            (queued.has(d.path) ? " checked" : "") +
            (alias !== null ? " disabled" : "") +
            ' onchange="togglePickerDir(' +
            jsArg(d.path) +
            ', this.checked)"><button type="button" class="pick-name" onclick="loadPickerDirs(' +
            jsArg(d.path) +
            ')"><svg class="ico" aria-hidden="true"><use href="#ico-folder"></use></svg>' +
            esc(d.name) +
            "</button>" +
            (alias !== null
              ? '<span class="tag docs-ok">' + esc("已挂载 @" + alias) + "</span>"
              : '<button type="button" class="btn btn-ghost btn-sm" onclick="loadPickerDirs(' + jsArg(d.path) + ')">进入</button>') +
            "</div>"
          );
        })
        .join("")
    : '<div class="pick-empty">当前目录下没有子文件夹（可点上方「勾选当前目录」挂载此目录）</div>';
  const queue = state.pickedFolders.length
    ? state.pickedFolders
        .map(
          (f, i) =>
            '<div class="pick-queued"><input type="text" class="pick-alias" aria-label="别名" placeholder="别名" value="' +
            esc(f.alias) +
            '" oninput="setPickedField(' +
            num(i) +
            ", 'alias', this.value)\"><span class=\"pick-queued-path\">" +
            esc(f.path) +
            '</span><input type="text" class="pick-desc" aria-label="用途说明" placeholder="用途说明" value="' +
            esc(f.description) +
            '" oninput="setPickedField(' +
            num(i) +
            ", 'description', this.value)\"><button type=\"button\" class=\"icon-btn sm\" title=\"移除\" aria-label=\"移除\" onclick=\"removePickedFolder(" +
            num(i) +
            ')"><svg class="ico" aria-hidden="true"><use href="#ico-x"></use></svg></button></div>'
        )
        .join("")
    : '<div class="pick-empty">还没有选中目录：可用上方的系统文件夹窗口逐个添加，或在本机目录列表中勾选（可多选）。</div>';
  const n = state.pickedFolders.length;
  body.innerHTML =
    '<section class="pick-block"><h3 class="pick-title">系统文件夹窗口</h3><p class="pick-hint">打开本机的文件夹选择窗口，每次选择一个目录加入下方待挂载列表。</p>' +
    '<button type="button" class="btn pick-system"' +
    (pickerDialogBusy ? " disabled" : "") +
    ' onclick="pickFolderWithSystemDialog()"><svg class="ico" aria-hidden="true"><use href="#ico-folder-open"></use></svg>打开系统文件夹选择器</button></section>' +
    '<section class="pick-block"><h3 class="pick-title">浏览本机目录</h3><div class="pick-shortcuts">' +
    shortcuts +
    '</div><div class="pick-nav"><code class="pick-path">' +
    esc(state.pickerCurPath) +
    '</code><button type="button" class="btn btn-sm"' +
    (state.pickerParentPath ? "" : " disabled") +
    ' onclick="loadPickerDirs(' +
    jsArg(state.pickerParentPath) +
    ')">上一级</button><button type="button" class="btn btn-sm" onclick="queueCurrentPickerDir()">勾选当前目录</button></div><div class="pick-dirs">' +
    rows +
    '</div></section><section class="pick-block"><div class="pick-queue-head"><h3 class="pick-title">已选待挂载目录（' +
    num(n) +
    '）</h3><button type="button" class="btn btn-ghost btn-sm" onclick="clearPickedFolders()">清空已选</button></div>' +
    queue +
    '</section><div class="modal-form-foot"><button type="button" class="btn btn-ghost" onclick="closeModal(\'mount-modal\')">取消</button>' +
    '<button type="button" class="btn btn-primary pick-confirm" onclick="confirmMountPicked()">' +
    (n ? "确认挂载所选 " + n + " 个目录" : "确认挂载所选目录") +
    "</button></div>";
}
