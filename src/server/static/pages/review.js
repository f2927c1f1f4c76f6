// The review page: the archive of daily, weekly and monthly reviews (list,
// detail, generation, manual writing and editing) and the timeline of the
// recent task updates with its filters and side panels.

const REVIEW_PERIODS = ["daily", "weekly", "monthly"];
const REVIEW_PERIOD_LABEL = { daily: "日复盘", weekly: "周复盘", monthly: "月度复盘" };
const REVIEW_GENERATE_LABEL = { daily: "生成今日复盘", weekly: "生成本周复盘", monthly: "生成本月复盘" };
const REVIEW_GENERATING_LABEL = {
  daily: "正在生成今日复盘...",
  weekly: "正在生成本周复盘...",
  monthly: "正在生成本月复盘...",
};
const UPDATE_SOURCE_LABEL = { voice: "语音录入", ai: "AI 助理", manual: "手动记录", seed: "初始基线" };
const TIMELINE_SOURCE_FILTERS = ["all", "ai", "voice", "manual"];
const DEFAULT_SECTOR_BAR = "#4f46e5";

function reviewById(id) {
  return list(state.reviews).find((r) => String(r.id) === String(id)) || null;
}

function reviewsOfTab(tab) {
  const all = list(state.reviews);
  return REVIEW_PERIODS.includes(tab) ? all.filter((r) => r.periodType === tab) : all;
}

function completionFigures() {
  const stats = state.stats || {};
  const total = Number(stats.total) || 0;
  const done = Number(stats.done) || 0;
  return { total, done, pct: total > 0 ? Math.round((done / total) * 100) : 0 };
}

function updateSource(u) {
  return trimText(u && u.source) || "manual";
}

function periodTagHtml(type) {
  const t = REVIEW_PERIODS.includes(type) ? type : "daily";
  return '<span class="tag rev-tag rev-tag-' + esc(t) + '">' + esc(REVIEW_PERIOD_LABEL[t]) + "</span>";
}

function generateButtonsHtml(types, extraClass) {
  return types
    .map((type) => {
      const running = state.generatingReviewType === type;
      return (
        '<button type="button" class="btn ' +
        (extraClass || "") +
        ' rev-gen rev-gen-' +
        esc(type) +
        '"' +
        (state.generatingReviewType ? " disabled" : "") +
        ' onclick="generateReview(' +
        jsArg(type) +
        ')">' +
        esc(running ? "生成中..." : REVIEW_GENERATE_LABEL[type]) +
        "</button>"
      );
    })
    .join("");
}

function renderReviewRail() {
  const tab = state.reviewTab;
  const archive = [
    { id: "all", label: "全部复盘" },
    { id: "daily", label: "日复盘" },
    { id: "weekly", label: "周复盘" },
    { id: "monthly", label: "月度复盘" },
  ].map((t) => ({
    label: t.label,
    count: reviewsOfTab(t.id).length,
    active: tab === t.id,
    onclick: "setReviewTab(" + jsArg(t.id) + ")",
  }));
  return (
    '<nav class="vrail" aria-label="复盘档案">' +
    railGroupHtml("复盘档案", archive) +
    railGroupHtml("原始记录", [
      {
        label: "进展流水",
        count: list(state.recentUpdates).length,
        active: tab === "timeline",
        onclick: "setReviewTab('timeline')",
      },
    ]) +
    "</nav>"
  );
}

function setReviewTab(tab) {
  state.reviewTab = tab === "timeline" || REVIEW_PERIODS.includes(tab) ? tab : "all";
  state.editingReviewId = null;
  syncURL(false);
  renderMainStage();
}

function renderManualReviewFormHtml() {
  const d = state.manualReviewDraft;
  const type = REVIEW_PERIODS.includes(d.periodType) ? d.periodType : "daily";
  return (
    '<section class="panel rev-manual"><div class="rev-manual-head"><h2 class="rev-section-title">手工撰写 / 补录历史复盘</h2>' +
    '<button type="button" class="btn btn-ghost btn-sm" onclick="toggleManualReview()">收起</button></div>' +
    '<div class="form-grid"><label class="field"><span class="field-label">周期类型</span><select id="rev-manual-type" onchange="state.manualReviewDraft.periodType = this.value">' +
    REVIEW_PERIODS.map(
      (p) => '<option value="' + esc(p) + '"' + (p === type ? " selected" : "") + ">" + esc(REVIEW_PERIOD_LABEL[p]) + "</option>"
    ).join("") +
    '</select></label><label class="field"><span class="field-label">周期标识<span class="field-hint">（留空默认当前日/周/月）</span></span>' +
    '<input id="rev-manual-key" type="text" autocomplete="off" placeholder="如 2026-12-17 / 2026-W51 / 2026-12" value="' +
    esc(d.periodKey) +
    '" oninput="state.manualReviewDraft.periodKey = this.value"></label></div>' +
    '<label class="field"><span class="field-label">标题（可选）</span><input id="rev-manual-title" type="text" autocomplete="off" placeholder="留空将自动按周期生成标题" value="' +
    esc(d.title) +
    '" oninput="state.manualReviewDraft.title = this.value"></label>' +
    '<label class="field"><span class="field-label">复盘正文（支持 Markdown）</span><textarea id="rev-manual-content" rows="8" oninput="state.manualReviewDraft.content = this.value">' +
    esc(d.content) +
    '</textarea></label><div class="field-actions"><button type="button" class="btn btn-primary" onclick="submitManualReview()">保存入档</button></div></section>'
  );
}

function renderReviewListHtml(reviews, shownId) {
  if (!reviews.length) {
    return '<div class="kn-empty rev-empty">该周期下暂无历史复盘，点击上方按钮即可一键生成并永久归档。</div>';
  }
  return (
    '<div class="rev-list">' +
    reviews
      .map((r) => {
        const m = isObject(r.metrics) ? r.metrics : {};
        return (
          '<button type="button" class="rev-item' +
          (String(r.id) === String(shownId) ? " active" : "") +
          '" onclick="showReview(' +
          jsArg(r.id) +
          ')"><div class="rev-item-head">' +
          periodTagHtml(r.periodType) +
          '<span class="rev-item-key">' +
          esc(r.periodKey) +
          '</span></div><div class="rev-item-title">' +
          esc(r.title) +
          '</div><div class="rev-item-summary">' +
          esc(r.summary) +
          '</div><div class="rev-item-foot"><span>完成 ' +
          num(m.doneInPeriod) +
          " · 进展 " +
          num(m.updatesInPeriod) +
          "</span><span>" +
          esc(fmtTime(r.updatedAt)) +
          "</span></div></button>"
        );
      })
      .join("") +
    "</div>"
  );
}

function reviewEngineLabel(r) {
  if (r.engine === "manual") return "手工撰写";
  return trimText(r.engine) || "AI";
}

function renderReviewDetailHtml(r) {
  if (!r) {
    return (
      '<div class="panel rev-detail rev-detail-empty"><p>把零散进展沉淀为可回溯的日 / 周 / 月复盘</p><div class="rev-detail-gen">' +
      REVIEW_PERIODS.map((type) => {
        const running = state.generatingReviewType === type;
        return (
          '<button type="button" class="btn btn-primary rev-gen-' +
          esc(type) +
          '"' +
          (state.generatingReviewType ? " disabled" : "") +
          ' onclick="generateReview(' +
          jsArg(type) +
          ')">' +
          esc(running ? REVIEW_GENERATING_LABEL[type] : REVIEW_GENERATE_LABEL[type]) +
          "</button>"
        );
      }).join("") +
      "</div></div>"
    );
  }
  const editing = String(state.editingReviewId) === String(r.id);
  const mode = editing ? "edit" : state.reviewViewMode === "raw" ? "raw" : "rendered";
  const m = isObject(r.metrics) ? r.metrics : {};
  const blocked = Number(m.blockedTotal) || 0;
  const switchBtn = (id, label) =>
    '<button type="button" class="rev-mode' +
    (mode === id ? " active" : "") +
    '" aria-pressed="' +
    (mode === id ? "true" : "false") +
    '" onclick="setReviewViewMode(' +
    jsArg(id) +
    ')">' +
    esc(label) +
    "</button>";
  let body;
  if (mode === "edit") {
    const d = state.reviewEditDraft;
    body =
      '<div class="rev-edit"><label class="field"><span class="field-label">标题</span><input id="rev-edit-title" type="text" autocomplete="off" value="' +
      esc(d.title) +
      '" oninput="state.reviewEditDraft.title = this.value"></label><label class="field"><span class="field-label">复盘正文（Markdown）</span>' +
      '<textarea id="rev-edit-content" rows="14" oninput="state.reviewEditDraft.content = this.value">' +
      esc(d.content) +
      '</textarea></label><div class="field-actions"><button type="button" class="btn btn-ghost" onclick="setReviewViewMode(\'rendered\')">取消</button>' +
      '<button type="button" class="btn btn-primary" onclick="saveReviewEdit()">保存修改</button></div></div>';
  } else if (mode === "raw") {
    body = '<pre class="rev-raw">' + esc(r.content) + "</pre>";
  } else {
    body = '<div class="md rev-content">' + renderMarkdownHtml(r.content) + "</div>";
  }
  const figure = (label, value, alarm) =>
    '<div class="rev-figure' +
    (alarm ? " alarm" : "") +
    '"><div class="rev-figure-value">' +
    num(value) +
    '</div><div class="rev-figure-label">' +
    esc(label) +
    "</div></div>";
  return (
    '<article class="panel rev-detail"><header class="rev-detail-head"><div class="rev-detail-title">' +
    periodTagHtml(r.periodType) +
    '<h2 class="rev-title">' +
    esc(r.title) +
    '</h2></div><div class="rev-detail-meta">' +
    esc(reviewEngineLabel(r) + " · 更新于" + fmtTime(r.updatedAt)) +
    '</div><div class="rev-detail-tools"><span class="rev-modes" role="group" aria-label="查看方式">' +
    switchBtn("rendered", "阅读") +
    switchBtn("raw", "MD 原文") +
    switchBtn("edit", "编辑") +
    '</span><button type="button" class="btn btn-sm rev-regen"' +
    (state.generatingReviewType ? " disabled" : "") +
    ' onclick="generateReview(' +
    jsArg(r.periodType) +
    ", " +
    jsArg(r.periodKey) +
    ')">重新生成</button><button type="button" class="btn btn-sm" onclick="copyReviewMarkdown(' +
    jsArg(r.id) +
    ')"><svg class="ico" aria-hidden="true"><use href="#ico-copy"></use></svg>复制 MD</button>' +
    '<button type="button" class="btn btn-sm rev-delete" onclick="deleteReview(' +
    jsArg(r.id) +
    ')">删除</button></div></header><div class="rev-figures">' +
    figure("周期内完成", m.doneInPeriod) +
    figure("周期进展流水", m.updatesInPeriod) +
    figure("快照时未完待办", m.openTotal) +
    figure("快照时阻塞卡点", blocked, blocked > 0) +
    "</div>" +
    body +
    "</article>"
  );
}

function renderReviewArchiveHtml() {
  const reviews = reviewsOfTab(state.reviewTab);
  let shown = reviews.find((r) => String(r.id) === String(state.activeReviewId)) || null;
  if (!shown && reviews.length) {
    shown = reviews[0];
    state.activeReviewId = shown.id;
  }
  return (
    '<div class="rev-archive">' +
    renderReviewListHtml(reviews, shown ? shown.id : null) +
    renderReviewDetailHtml(shown) +
    "</div>"
  );
}

function renderReviewPage(stage) {
  const el = stage || byId("view-stage");
  if (!el) return;
  const c = completionFigures();
  const content = state.reviewTab === "timeline" ? renderTimelineHtml() : renderReviewArchiveHtml();
  el.innerHTML =
    '<div class="page-head"><div><h1 class="page-title">进展复盘</h1><p class="page-sub">' +
    esc(
      "已归档 " +
        list(state.reviews).length +
        " 份历史复盘 · 累计 " +
        list(state.recentUpdates).length +
        " 条进展流水 · 总完成率 " +
        c.pct +
        "%（" +
        c.done +
        "/" +
        c.total +
        "）"
    ) +
    '</p></div><div class="kn-actions">' +
    generateButtonsHtml(REVIEW_PERIODS, "") +
    '<button type="button" class="btn btn-primary rev-manual-toggle" aria-expanded="' +
    (state.writingManualReview ? "true" : "false") +
    '" onclick="toggleManualReview()">手工写一篇</button></div></div>' +
    (state.writingManualReview ? renderManualReviewFormHtml() : "") +
    '<div class="vrail-layout">' +
    renderReviewRail() +
    '<div class="vrail-content">' +
    content +
    "</div></div>";
}

// ---------------------------------------------------------------------------
// Review actions
// ---------------------------------------------------------------------------

function showReview(id) {
  state.activeReviewId = id;
  state.editingReviewId = null;
  renderMainStage();
}

function setReviewViewMode(mode) {
  const r = reviewById(state.activeReviewId);
  if (mode === "edit" && r) {
    state.editingReviewId = r.id;
    state.reviewEditDraft = { title: String(r.title || ""), content: String(r.content || "") };
  } else {
    state.editingReviewId = null;
    state.reviewViewMode = mode === "raw" ? "raw" : "rendered";
  }
  renderMainStage();
}

function toggleManualReview() {
  state.writingManualReview = !state.writingManualReview;
  if (state.writingManualReview && REVIEW_PERIODS.includes(state.reviewTab)) {
    state.manualReviewDraft.periodType = state.reviewTab;
  }
  renderMainStage();
}

// A review just made becomes the shown one; the timeline gives way to the
// review's own period tab (the address stays as it was).
function showMadeReview(review) {
  if (!isObject(review)) return;
  state.activeReviewId = review.id;
  state.editingReviewId = null;
  if (state.reviewTab === "timeline" && REVIEW_PERIODS.includes(review.periodType)) {
    state.reviewTab = review.periodType;
  }
}

async function generateReview(type, key) {
  if (state.generatingReviewType) return;
  const periodType = REVIEW_PERIODS.includes(type) ? type : "daily";
  state.generatingReviewType = periodType;
  if (state.currentPage === "review") renderMainStage();
  showToast("正在基于本机待办、进展流水与记忆生成" + (REVIEW_PERIOD_LABEL[periodType] || "复盘") + "…", 3200);
  try {
    const data = await api("/api/reviews/generate", {
      method: "POST",
      body: JSON.stringify({ periodType, periodKey: key || "" }),
    });
    takeAnswerLists(data, ["reviews"]);
    showMadeReview(data.review);
    const title = isObject(data.review) ? trimText(data.review.title) : "";
    showToast((title || "复盘") + "已生成并归档");
  } catch (e) {
    showToast("生成复盘失败：" + errText(e), 4500);
  } finally {
    state.generatingReviewType = "";
    renderAll();
  }
}

async function submitManualReview() {
  const d = state.manualReviewDraft;
  const content = trimText(d.content);
  if (!content) {
    showToast("请输入复盘正文内容");
    return;
  }
  try {
    const data = await api("/api/reviews", {
      method: "POST",
      body: JSON.stringify({
        periodType: d.periodType || "daily",
        periodKey: trimText(d.periodKey),
        title: trimText(d.title),
        content,
      }),
    });
    takeAnswerLists(data, ["reviews"]);
    showMadeReview(data.review);
    state.manualReviewDraft = { periodType: d.periodType || "daily", periodKey: "", title: "", content: "" };
    state.writingManualReview = false;
    renderAll();
    showToast("复盘已保存入档");
  } catch (e) {
    showToast("保存复盘失败：" + errText(e), 4000);
  }
}

async function saveReviewEdit() {
  const id = state.editingReviewId;
  if (id === null || id === undefined) return;
  const title = trimText(state.reviewEditDraft.title);
  const content = trimText(state.reviewEditDraft.content);
  if (!content) {
    showToast("复盘正文不能为空");
    return;
  }
  try {
    const data = await api("/api/reviews/" + encodeURIComponent(id), {
      method: "PATCH",
      body: JSON.stringify({ title, content }),
    });
    takeAnswerLists(data, ["reviews"]);
    state.editingReviewId = null;
    renderAll();
    showToast("复盘修改已保存");
  } catch (e) {
    showToast("保存失败：" + errText(e), 4000);
  }
}

async function copyText(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("浏览器拒绝写入剪贴板");
}

async function copyReviewMarkdown(id) {
  const r = reviewById(id);
  if (!r) return;
  try {
    await copyText(String(r.content || ""));
    showToast("复盘 Markdown 已复制");
  } catch (e) {
    showToast(errText(e));
  }
}

async function deleteReview(id) {
  const r = reviewById(id);
  if (!r) return;
  if (!window.confirm("确定删除复盘「" + String(r.title || "") + "」吗？")) return;
  try {
    const data = await api("/api/reviews/" + encodeURIComponent(id), { method: "DELETE" });
    takeAnswerLists(data, ["reviews"]);
    if (String(state.activeReviewId) === String(id)) state.activeReviewId = null;
    if (String(state.editingReviewId) === String(id)) state.editingReviewId = null;
    renderAll();
    showToast("已删除复盘记录");
  } catch (e) {
    showToast(errText(e));
  }
}

// ---------------------------------------------------------------------------
// Timeline
// ---------------------------------------------------------------------------

function localDayStart(d) {
  const x = new Date(d.getTime());
  x.setHours(0, 0, 0, 0);
  return x;
}

// The group of an update's local calendar day, relative to today.
function timelineGroupOf(iso, today) {
  const t = new Date(iso);
  if (isNaN(t.getTime())) return "older";
  const days = Math.round((today.getTime() - localDayStart(t).getTime()) / 86400000);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  if (days <= 7) return "week";
  return "older";
}

function filteredTimelineUpdates() {
  const f = state.timelineFilter;
  const q = trimText(f.q).toLowerCase();
  return list(state.recentUpdates).filter((u) => {
    if (f.source !== "all" && updateSource(u) !== f.source) return false;
    if (f.sector !== "all" && u.taskSector !== f.sector) return false;
    if (q) {
      const hay = [u.taskTitle, u.content, u.taskSector].map((v) => String(v == null ? "" : v)).join(" ").toLowerCase();
      if (!hay.includes(q)) return false;
    }
    return true;
  });
}

function setTimelineSource(source) {
  state.timelineFilter.source = TIMELINE_SOURCE_FILTERS.includes(source) || UPDATE_SOURCE_LABEL[source] ? source : "all";
  renderMainStage();
}

function toggleTimelineSource(source) {
  setTimelineSource(state.timelineFilter.source === source ? "all" : source);
}

function setTimelineSector(sector) {
  state.timelineFilter.sector = sector || "all";
  renderMainStage();
}

function toggleTimelineSector(sector) {
  setTimelineSector(state.timelineFilter.sector === sector ? "all" : sector);
}

function setTimelineQuery(text) {
  state.timelineFilter.q = text == null ? "" : String(text);
  renderMainStage();
}

function onTimelineSearchKey(event, input) {
  if (event.key !== "Enter" || isIMEEvent(event)) return;
  event.preventDefault();
  setTimelineQuery(input.value);
}

function openTimelineTask(taskId) {
  if (typeof openDrawer === "function") openDrawer(taskId);
}

function timelineRowHtml(u) {
  const quad = QUAD_META[u.taskQuad];
  const source = updateSource(u);
  return (
    '<button type="button" class="tl-row" onclick="openTimelineTask(' +
    jsArg(u.taskId) +
    ')"><span class="tl-time">' +
    esc(fmtTime(u.createdAt)) +
    '</span><span class="tl-tags">' +
    (quad ? '<span class="tag tl-quad tl-' + esc(u.taskQuad) + '">' + esc(quad.code) + "</span>" : "") +
    (u.taskSector ? '<span class="tag">' + esc(u.taskSector) + "</span>" : "") +
    '<span class="tag tl-source">' +
    esc(UPDATE_SOURCE_LABEL[source] || source) +
    '</span></span><span class="tl-task">' +
    esc(u.taskTitle) +
    '</span><span class="tl-content">' +
    esc(u.content) +
    "</span></button>"
  );
}

function barRowHtml(opts) {
  return (
    '<button type="button" class="tl-bar' +
    (opts.active ? " active" : "") +
    '" aria-pressed="' +
    (opts.active ? "true" : "false") +
    '" onclick="' +
    opts.onclick +
    '"><span class="tl-bar-label">' +
    esc(opts.label) +
    '</span><span class="tl-bar-track"><span class="tl-bar-fill" style="width:' +
    num(opts.width) +
    "%;background:" +
    esc(opts.color) +
    '"></span></span><span class="tl-bar-count">' +
    esc(opts.countText) +
    "</span></button>"
  );
}

function renderTimelineSideHtml() {
  const all = list(state.recentUpdates);
  const total = all.length;
  const now = Date.now();
  const week = all.filter((u) => {
    const t = new Date(u.createdAt).getTime();
    return !isNaN(t) && now - t <= 7 * 86400 * 1000;
  }).length;
  const c = completionFigures();
  const bySector = new Map();
  for (const u of all) {
    if (!u.taskSector) continue;
    bySector.set(u.taskSector, (bySector.get(u.taskSector) || 0) + 1);
  }
  const sectors = Array.from(bySector.entries())
    .sort((a, b) => b[1] - a[1])
    .slice(0, 6);
  const share = (n) => (total > 0 ? (n / total) * 100 : 0);
  const sectorBars = sectors.length
    ? sectors
        .map(([name, n]) =>
          barRowHtml({
            label: name,
            width: Math.round(Math.max(share(n), 12)),
            color: SECTOR_COLORS[name] || DEFAULT_SECTOR_BAR,
            countText: n + " 次",
            active: state.timelineFilter.sector === name,
            onclick: "toggleTimelineSector(" + jsArg(name) + ")",
          })
        )
        .join("")
    : '<div class="tl-side-empty">暂无板块进展统计</div>';
  const sourceBars = Object.keys(UPDATE_SOURCE_LABEL)
    .map((source) => {
      const n = all.filter((u) => updateSource(u) === source).length;
      return barRowHtml({
        label: UPDATE_SOURCE_LABEL[source],
        width: n > 0 ? Math.round(Math.max(share(n), 10)) : 0,
        color: "var(--primary)",
        countText: n + " 条",
        active: state.timelineFilter.source === source,
        onclick: "toggleTimelineSource(" + jsArg(source) + ")",
      });
    })
    .join("");
  return (
    '<aside class="tl-side"><section class="panel tl-panel"><h2 class="rev-section-title">近期推进产出与复盘闭环</h2><div class="tl-kpis">' +
    '<div class="tl-kpi"><div class="tl-kpi-label">近 7 天新增进展</div><div class="tl-kpi-value">' +
    num(week) +
    '</div><div class="tl-kpi-sub">累计 ' +
    num(total) +
    ' 条流水</div></div><div class="tl-kpi"><div class="tl-kpi-label">总完成事项</div><div class="tl-kpi-value">' +
    num(c.done) +
    '</div><div class="tl-kpi-sub">完成率 ' +
    num(c.pct) +
    "%</div></div></div><div class=\"tl-gen\">" +
    generateButtonsHtml(["daily", "weekly"], "btn-sm") +
    '</div></section><section class="panel tl-panel"><h2 class="rev-section-title">进展活跃板块（点击筛选）</h2>' +
    sectorBars +
    '</section><section class="panel tl-panel"><h2 class="rev-section-title">记录来源分布</h2>' +
    sourceBars +
    "</section></aside>"
  );
}

function renderTimelineHtml() {
  const f = state.timelineFilter;
  const sectors = [];
  for (const u of list(state.recentUpdates)) {
    if (u.taskSector && !sectors.includes(u.taskSector)) sectors.push(u.taskSector);
  }
  const sourceLabels = { all: "全部来源", ai: "AI 助理", voice: "语音录入", manual: "手动记录" };
  const filters =
    '<div class="tl-filters"><span class="tl-sources" role="group" aria-label="记录来源">' +
    TIMELINE_SOURCE_FILTERS.map(
      (s) =>
        '<button type="button" class="kn-pill' +
        (f.source === s ? " active" : "") +
        '" aria-pressed="' +
        (f.source === s ? "true" : "false") +
        '" onclick="setTimelineSource(' +
        jsArg(s) +
        ')">' +
        esc(sourceLabels[s]) +
        "</button>"
    ).join("") +
    '</span><select id="tl-sector" aria-label="板块" onchange="setTimelineSector(this.value)"><option value="all">全部板块</option>' +
    sectors
      .map((s) => '<option value="' + esc(s) + '"' + (f.sector === s ? " selected" : "") + ">" + esc(s) + "</option>")
      .join("") +
    '</select><input id="tl-search" type="search" aria-label="检索历史进展" placeholder="检索历史进展..." value="' +
    esc(f.q) +
    '" onkeydown="onTimelineSearchKey(event, this)" onchange="setTimelineQuery(this.value)"></div>';

  const updates = filteredTimelineUpdates();
  const today = localDayStart(new Date());
  const yesterday = new Date(today.getTime());
  yesterday.setDate(yesterday.getDate() - 1);
  const ymd = (d) => d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
  const groups = [
    { id: "today", label: "今天（" + ymd(today) + "）", items: [] },
    { id: "yesterday", label: "昨天（" + ymd(yesterday) + "）", items: [] },
    { id: "week", label: "近 7 天内", items: [] },
    { id: "older", label: "更早记录", items: [] },
  ];
  for (const u of updates) groups.find((g) => g.id === timelineGroupOf(u.createdAt, today)).items.push(u);
  const feed = updates.length
    ? groups
        .filter((g) => g.items.length)
        .map(
          (g) =>
            '<section class="tl-group"><h3 class="tl-group-head"><span>' +
            esc(g.label) +
            "</span><span>" +
            num(g.items.length) +
            " 条进展</span></h3>" +
            g.items.map(timelineRowHtml).join("") +
            "</section>"
        )
        .join("")
    : '<div class="kn-empty">当前筛选条件下暂无进展记录</div>';
  return (
    '<div class="tl-layout"><div class="tl-main">' + filters + '<div class="tl-feed">' + feed + "</div></div>" + renderTimelineSideHtml() + "</div>"
  );
}
