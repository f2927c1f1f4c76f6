// The documents page: the mounted material folders in a rail, the explorer
// of the active mount (folder listing and a text preview), the search across
// every mount, and removing a mount. Mounting new folders is the folder
// picker's (folder_picker.js).

function activeMount() {
  const alias = state.activeMountAlias;
  return alias ? list(state.mounts).find((m) => m.alias === alias) || null : null;
}

function mountFileURL(alias, relPath) {
  return "/mounts/" + alias + "/" + String(relPath || "").replace(/^\/+/, "");
}

function parentFolderOf(relPath) {
  const p = String(relPath || "");
  const at = p.lastIndexOf("/");
  return at >= 0 ? p.slice(0, at) : "";
}

async function browseMount(alias, subPath, replaceUrl) {
  const name = String(alias || "");
  const folder = String(subPath || "");
  try {
    const data = await api(
      "/api/mounts/" + encodeURIComponent(name) + "/browse?path=" + encodeURIComponent(folder)
    );
    state.activeMountAlias = name;
    state.activeMountPath = typeof data.path === "string" ? data.path : folder;
    state.mountEntries = list(data.entries).filter(isObject);
  } catch (e) {
    if (state.activeMountAlias !== name || state.activeMountPath !== folder) {
      state.activeMountAlias = name;
      state.activeMountPath = folder;
      state.mountEntries = [];
    }
    showToast("读取目录失败：" + errText(e));
  }
  if (state.currentPage === "mounts") {
    syncURL(!!replaceUrl);
    renderSidebar();
    renderMainStage();
  }
}

function selectMount(alias) {
  state.mountSearchHits = null;
  state.mountPreview = null;
  browseMount(alias, "", false);
}

function openMountEntry(index) {
  const entry = state.mountEntries[Number(index)];
  if (!entry) return;
  if (entry.isDir) browseMount(state.activeMountAlias, entry.relPath, false);
  else previewMountFile(state.activeMountAlias, entry.relPath, entry.url);
}

async function previewMountFile(alias, relPath, url) {
  const path = String(relPath || "");
  const link = url || mountFileURL(alias, path);
  const redraw = () => {
    if (state.currentPage === "mounts") renderMainStage();
  };
  if (/\.(html|pdf)$/i.test(path)) {
    const ext = path.slice(path.lastIndexOf(".") + 1).toUpperCase();
    state.mountPreview = {
      alias,
      path,
      url: link,
      content: "该文件为 " + ext + " 文档。\n请点击右上角「新标签打开」获得完整页面渲染。",
    };
    redraw();
    return;
  }
  try {
    const data = await api(
      "/api/mounts/" + encodeURIComponent(alias) + "/preview?path=" + encodeURIComponent(path)
    );
    state.mountPreview = Object.assign({ alias, path, url: link }, data);
  } catch (e) {
    state.mountPreview = { alias, path, url: link, content: errText(e) };
  }
  redraw();
}

function onMountSearchKey(event, input) {
  if (event.key !== "Enter" || isIMEEvent(event)) return;
  event.preventDefault();
  runMountSearch(input.value);
}

async function runMountSearch(text) {
  const input = byId("docs-search");
  const q = trimText(text === undefined ? (input ? input.value : "") : text);
  state.mountSearchQuery = q;
  if (!q) {
    state.mountSearchHits = null;
    renderMainStage();
    return;
  }
  try {
    const data = await api("/api/mounts/search?q=" + encodeURIComponent(q));
    state.mountSearchHits = list(data.hits).filter(isObject);
  } catch (e) {
    showToast(errText(e));
  }
  renderMainStage();
}

function leaveMountSearch() {
  state.mountSearchQuery = "";
  state.mountSearchHits = null;
  renderMainStage();
}

async function openMountSearchHit(index) {
  const hit = list(state.mountSearchHits)[Number(index)];
  if (!hit) return;
  state.mountSearchHits = null;
  await browseMount(hit.alias, parentFolderOf(hit.relPath), false);
  await previewMountFile(hit.alias, hit.relPath, hit.url);
}

async function openMountPreviewFromHit(alias, relPath) {
  state.currentPage = "mounts";
  state.mountSearchHits = null;
  state.activeMountAlias = String(alias || "");
  state.activeMountPath = parentFolderOf(relPath);
  syncURL(false);
  renderSidebar();
  await browseMount(state.activeMountAlias, state.activeMountPath, true);
  await previewMountFile(state.activeMountAlias, relPath);
}

async function removeMount(alias) {
  if (!window.confirm("确定取消挂载目录 @" + alias + " 吗？（不会删除硬盘上的任何原文件）")) return;
  try {
    const data = await api("/api/mounts/" + encodeURIComponent(alias), { method: "DELETE" });
    takeAnswerLists(data, ["mounts", "stats"]);
    populateProjectSelects();
    if (state.activeMountAlias === alias) {
      const first = list(state.mounts)[0];
      state.activeMountAlias = first ? first.alias : "";
      state.activeMountPath = "";
      state.mountEntries = [];
      state.mountPreview = null;
    }
    renderSidebar();
    if (state.currentPage === "mounts" && state.activeMountAlias) {
      await browseMount(state.activeMountAlias, "", true);
    } else {
      if (state.currentPage === "mounts") syncURL(true);
      renderMainStage();
    }
    showToast("已取消挂载 @" + alias);
  } catch (e) {
    showToast(errText(e));
  }
}

function renderMountRailHtml() {
  const mounts = list(state.mounts);
  const cards = mounts
    .map(
      (m) =>
        '<div class="docs-mount' +
        (m.alias === state.activeMountAlias ? " active" : "") +
        '"><button type="button" class="docs-mount-main" onclick="selectMount(' +
        jsArg(m.alias) +
        ')"><span class="docs-mount-head"><span class="docs-mount-alias">@' +
        esc(m.alias) +
        "</span>" +
        (m.exists ? '<span class="tag docs-ok">已挂载</span>' : '<span class="tag docs-missing">目录缺失</span>') +
        '</span><span class="docs-mount-path">' +
        esc(m.path) +
        '</span><span class="docs-mount-desc">' +
        esc(m.description || "本地挂载资料目录（自动注入 agy --add-dir）") +
        '</span></button><button type="button" class="icon-btn sm docs-mount-remove" title="取消挂载" aria-label="取消挂载 @' +
        esc(m.alias) +
        '" onclick="removeMount(' +
        jsArg(m.alias) +
        ')"><svg class="ico" aria-hidden="true"><use href="#ico-x"></use></svg></button></div>'
    )
    .join("");
  return (
    '<aside class="docs-rail"><h2 class="docs-rail-head">已挂载资料源（' +
    num(mounts.length) +
    "）</h2>" +
    (mounts.length ? cards : '<div class="docs-rail-empty">尚未挂载任何资料目录</div>') +
    '<button type="button" class="docs-mount docs-mount-more" onclick="openMountModal()"><svg class="ico" aria-hidden="true"><use href="#ico-plus"></use></svg>挂载更多本地目录</button></aside>'
  );
}

function renderSearchHitsHtml() {
  const hits = list(state.mountSearchHits);
  return (
    '<section class="panel docs-search-results"><div class="docs-pane-head"><h2 class="docs-pane-title">全挂载资料检索结果（' +
    num(hits.length) +
    ' 条）</h2><button type="button" class="btn btn-sm" onclick="leaveMountSearch()">返回目录浏览</button></div>' +
    (hits.length
      ? hits
          .map(
            (h, i) =>
              '<div class="docs-hit"><button type="button" class="docs-hit-main" onclick="openMountSearchHit(' +
              num(i) +
              ')"><span class="docs-hit-path">@' +
              esc(h.alias) +
              "/" +
              esc(h.relPath) +
              '</span><span class="docs-hit-snippet">' +
              esc(h.snippet) +
              '</span></button><a class="btn btn-ghost btn-sm" href="' +
              esc(h.url || mountFileURL(h.alias, h.relPath)) +
              '" target="_blank" rel="noopener noreferrer">打开 ↗</a></div>'
          )
          .join("")
      : '<div class="kn-empty">未找到匹配文件或正文</div>') +
    "</section>"
  );
}

function renderExplorerHtml(m) {
  const folder = state.activeMountPath;
  const entries = list(state.mountEntries);
  const rows = entries.length
    ? entries
        .map(
          (e, i) =>
            '<button type="button" class="docs-entry' +
            (e.isDir ? " dir" : "") +
            (!e.isDir && state.mountPreview && state.mountPreview.path === e.relPath ? " active" : "") +
            '" onclick="openMountEntry(' +
            num(i) +
            ')"><svg class="ico" aria-hidden="true"><use href="#' +
            (e.isDir ? "ico-folder" : "ico-file") +
            '"></use></svg><span class="docs-entry-name">' +
            esc(e.name) +
            (e.isDir ? "/" : "") +
            '</span><span class="docs-entry-meta">' +
            esc(e.isDir ? "目录" : fmtSize(e.size)) +
            "</span></button>"
        )
        .join("")
    : '<div class="docs-empty">当前目录为空</div>';
  const p = state.mountPreview;
  const preview =
    p && p.alias === m.alias
      ? '<div class="docs-pane-head"><h2 class="docs-pane-title">@' +
        esc(p.alias) +
        "/" +
        esc(p.path) +
        '</h2><a class="btn btn-sm" href="' +
        esc(p.url || mountFileURL(p.alias, p.path)) +
        '" target="_blank" rel="noopener noreferrer">新标签打开 ↗</a></div><pre class="docs-preview-text">' +
        esc(p.content) +
        "</pre>"
      : '<div class="docs-preview-empty"><svg class="ico" aria-hidden="true"><use href="#ico-file"></use></svg><strong>文档预览</strong><span>点击左侧任意文档查看文本预览</span><span>HTML / PDF 等文件支持一键在新标签完整渲染打开</span></div>';
  return (
    '<div class="docs-explorer"><section class="panel docs-files"><div class="docs-pane-head"><h2 class="docs-pane-title docs-crumb">@' +
    esc(m.alias) +
    "/" +
    esc(folder) +
    "</h2>" +
    (folder
      ? '<button type="button" class="btn btn-sm" onclick="browseMount(' +
        jsArg(m.alias) +
        ", " +
        jsArg(parentFolderOf(folder)) +
        ', false)">上一级</button>'
      : "") +
    '</div><div class="docs-entries">' +
    rows +
    '</div></section><section class="panel docs-preview">' +
    preview +
    "</section></div>"
  );
}

function renderMountsPage(stage) {
  const el = stage || byId("view-stage");
  if (!el) return;
  const m = activeMount();
  let explorer;
  if (state.mountSearchHits !== null) explorer = renderSearchHitsHtml();
  else if (m) explorer = renderExplorerHtml(m);
  else {
    explorer =
      '<div class="panel docs-none"><strong>尚未选中任何挂载目录</strong><span>点击左侧目录或右上角「选择本地目录挂载」，即可在线浏览并让 agy 直接读取</span></div>';
  }
  el.innerHTML =
    '<div class="page-head"><div><h1 class="page-title">挂载资料</h1></div></div>' +
    '<div class="docs-topbar"><input id="docs-search" type="search" aria-label="搜索挂载资料" placeholder="在所有已挂载资料目录中搜索文件名或关键词（回车搜索）..." value="' +
    esc(state.mountSearchQuery) +
    '" onkeydown="onMountSearchKey(event, this)"><button type="button" class="btn" onclick="runMountSearch()"><svg class="ico" aria-hidden="true"><use href="#ico-search"></use></svg>搜索资料</button>' +
    '<button type="button" class="btn btn-primary" onclick="openMountModal()"><svg class="ico" aria-hidden="true"><use href="#ico-folder-open"></use></svg>选择本地目录挂载</button></div>' +
    '<div class="docs-layout">' +
    renderMountRailHtml() +
    '<div class="docs-main">' +
    explorer +
    "</div></div>";
}
