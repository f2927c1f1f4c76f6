"use strict";

// Orvi workbench core: the one client state object, the helpers every page
// uses, the frame (sidebar, header, pane sizes), the router, the start-up
// load and the live event stream. The served /app.js is this script followed
// by the scripts under pages/, one per page or pane, joined at build time in
// the order src/server/CMakeLists.txt gives; they share one global scope.
// Pages draw their markup as text into the view stage; every value goes
// through esc() and every text argument of an inline handler through jsArg().

// ---------------------------------------------------------------------------
// Client state
// ---------------------------------------------------------------------------

const state = {
  // Records from the bootstrap.
  version: "",
  sectors: [],
  projects: [],
  tasks: [],
  stats: null,
  recentUpdates: [],
  messages: [],
  mounts: [],
  memories: [],
  reviews: [],
  reminders: [],
  mcpApps: [],
  bridge: null,
  autostart: null,
  settings: {},
  asr: {},
  engine: {},

  // Navigation and page views.
  currentPage: "overview",
  taskView: "matrix",
  taskCompact: true,
  selectedSector: "all",
  selectedProject: "all",
  selectedStatus: "all",
  searchQuery: "",
  prioritySort: "priority",
  activeTaskId: null,
  dragTaskId: null,
  projectStatusFilter: "all",
  activeProjectId: "",
  activeProjectTab: "overview",
  projectTaskFilter: "all",
  projectSearch: "",
  projectDocHitsKey: "",
  projectDocHits: [],
  projectJobsCache: {},
  projectJobForm: null,
  runningJobIds: {},
  memoryView: "list",
  memoryCategoryFilter: "all",
  distilledMemories: [],
  distillingMemories: false,
  graph: {
    filter: "all",
    layout: "force",
    showTasks: false,
    search: "",
    selectedId: "",
    scale: 1,
    panX: 0,
    panY: 0,
    layoutSig: "",
    positions: {},
  },
  reviewTab: "all",
  reviewViewMode: "rendered",
  timelineFilter: { source: "all", sector: "all", q: "" },
  activeReviewId: null,
  generatingReviewType: "",
  editingReviewId: null,
  reviewEditDraft: { title: "", content: "" },
  writingManualReview: false,
  manualReviewDraft: { periodType: "daily", periodKey: "", title: "", content: "" },
  entityFilter: "all",
  selectedEntityKey: "",
  entityDocHits: [],
  overviewBriefCollapsed: false,
  notesFilter: "all",
  notesSearch: "",
  notesComposerOpen: false,
  noteDraft: { title: "", prompt: "", transcript: "" },
  activeMaterialKind: "note",
  activeInboxUrl: "",
  notesList: [],
  inboxFiles: [],
  activeNoteName: "",
  activeNoteContent: "",
  archivingNote: false,
  uploadingMaterials: false,
  uploadingChatFile: false,
  analyzingInboxRelPath: "",
  editingDigestRelPath: "",
  digestEditDraft: { summary: "", keyPointsText: "", details: "" },
  activeMountAlias: "",
  activeMountPath: "",
  mountEntries: [],
  mountSearchQuery: "",
  mountSearchHits: null,
  mountPreview: null,
  pickerCurPath: "",
  pickerParentPath: "",
  pickerDirs: [],
  pickerShortcuts: [],
  pickerMountedPaths: {},
  pickedFolders: [],
  settingsTab: "persona",
  channelsTab: "overview",
  appsTab: "connected",
  editingApp: null,
  appsBusyId: "",

  // Channels page.
  wechatBind: null,
  wechatPollTimer: null,
  feishuStatus: null,
  feishuBusy: false,
  telegramStatus: null,
  telegramBusy: false,
  slackStatus: null,
  slackBusy: false,

  // Apps page.
  feishuMcp: {
    loaded: false,
    loading: false,
    busy: false,
    status: null,
    pollTimer: null,
    manualMode: false,
    reuseChannelCreds: true,
    appId: "",
    appSecret: "",
    domain: "feishu",
    useOAuth: true,
    permission: "read_only",
    port: 3000,
  },
  emailMcp: {
    loaded: false,
    loading: false,
    busy: false,
    testingId: "",
    manualMode: false,
    status: null,
    accounts: [],
    readOnly: true,
    permission: "read_only",
    provider: "feishu",
    form: {
      name: "飞书邮箱",
      host: "imap.feishu.cn",
      port: 993,
      tls: true,
      user: "",
      password: "",
      smtpHost: "smtp.feishu.cn",
      smtpPort: 465,
    },
  },

  // Settings and system.
  autostartBusy: false,
  updateInfo: null,
  updateChecking: false,
  updateApplying: false,
  apiTestStatus: null,
  sectorsDraft: null,
  onboarding: { open: false, step: 1, draft: null, busy: false, testStatus: null, isRerun: false },

  // Assistant.
  attachedContextRefs: { top: [], pane: [] },
  mention: { open: false, source: "pane", startIdx: -1, query: "", activeIdx: 0, items: [] },
  busyCommand: false,
  busyBrief: false,
  // Message id -> {action index: false} for each proposal the owner unticked;
  // the feed is redrawn from records that know nothing of it.
  actionSelections: {},
  voiceActive: false,
  voiceStarting: false,
  voiceTranscribing: false,
  voiceSessionId: 0,
  voiceTarget: "command",
  voiceTimer: null,
  recognition: null,
  mediaRecorder: null,
  audioChunks: [],

  // Live sync.
  eventSource: null,
  sseSyncTimer: null,
  // Raised by every answer whose lists the page took, so that a background
  // refresh asked for before it cannot put older lists back.
  answersTaken: 0,
  liveProgress: null,
  liveProgressTimer: null,
};

// ---------------------------------------------------------------------------
// Fixed tables
// ---------------------------------------------------------------------------

const STATUS_LABEL = {
  open: "待办",
  in_progress: "推进中",
  blocked: "卡点阻塞",
  done: "已完成",
  frozen: "已冻结",
};

const PROJECT_STATUS_LABEL = {
  active: "进行中",
  paused: "已暂停",
  completed: "已完成",
  archived: "已归档",
};

const MEM_CAT_LABEL = {
  rule: "原则与红线",
  people: "人物与角色",
  preference: "个人偏好",
  context: "业务背景",
  decision: "关键决策",
};

const ACTION_TYPE_LABEL = {
  create_project: "新建项目",
  create_task: "新增事项",
  add_progress: "更新进展",
  update_task: "修改事项",
  toggle_done: "状态完结",
  move_quad: "调整象限",
  save_memory: "存入个人记忆",
  create_reminder: "设定定时提醒",
  send_channel_message: "推送通道消息",
};

const BOT_STYLE_LABEL = {
  chief_of_staff: "参谋型 · 犀利直给",
  steward: "管家型 · 严谨条理",
  warm: "陪伴型 · 温和简短",
  custom: "完全自定义",
};

const QUAD_META = {
  q1: { code: "Q1", title: "重要且紧急 · 立刻亲自抓", subtitle: "火烧眉毛的事今天就亲手拿下，别让它过夜" },
  q2: { code: "Q2", title: "重要不紧急 · 重点排期", subtitle: "真正的杠杆在这里：先排进日程，再守住时间" },
  q3: { code: "Q3", title: "紧急不重要 · 坚决授权", subtitle: "找对人交出去，只盯结果不盯过程" },
  q4: { code: "Q4", title: "不重要不紧急 · 冻结止损", subtitle: "先放进冰箱，定期清理，别让它偷走注意力" },
};

// The starter sector list a new database begins with.
const SECTOR_COLORS = {
  经营管理: "#0284c7",
  产品研发: "#dc2626",
  市场销售: "#7c3aed",
  客户成功: "#4f46e5",
  团队建设: "#0d9488",
  财务法务: "#ea580c",
  学习成长: "#2563eb",
  个人事务: "#475569",
};

const BRAND_MARK_SVG =
  '<svg viewBox="0 0 64 64" width="100%" height="100%" xmlns="http://www.w3.org/2000/svg" aria-hidden="true">' +
  '<rect width="64" height="64" rx="14" fill="#0f172a"></rect>' +
  '<circle cx="29" cy="34" r="15" fill="none" stroke="#ffffff" stroke-width="5"></circle>' +
  '<path d="M29 26v16M21 34h16" stroke="#ffffff" stroke-width="3" stroke-linecap="round" opacity="0.35"></path>' +
  '<circle cx="46" cy="17" r="6" fill="#22c55e"></circle>' +
  "</svg>";

// The first row is the default and the fallback for an unknown id.
const BOT_AVATAR_PRESETS = [
  { id: "aria", label: "Aria", role: "女 · 未来总助", bg: "#0d2621", src: "/avatars/aria.jpg" },
  { id: "nova", label: "Nova", role: "女 · 未来参谋", bg: "#161938", src: "/avatars/nova.jpg" },
  { id: "leo", label: "Leo", role: "男 · 未来总助", bg: "#0f172a", src: "/avatars/leo.jpg" },
  { id: "kai", label: "Kai", role: "男 · 极客参谋", bg: "#0b2233", src: "/avatars/kai.jpg" },
  { id: "orvi_droid", label: "O-01", role: "未来仿生人", bg: "#09151a", src: "/avatars/orvi_droid.jpg" },
  { id: "tormel_v", label: "Orvi", role: "极简品牌徽章", bg: "#0f172a", src: "", svg: BRAND_MARK_SVG },
];

const CLI_PROVIDERS = [
  { id: "agy", name: "agy CLI", desc: "本机 agy CLI（常驻预热 · 自动读挂载资料与 MCP）" },
  { id: "claude", name: "Claude Code", desc: "本机 Claude Code CLI（claude -p · 自动挂载资料与 MCP）" },
  { id: "codex", name: "Codex CLI", desc: "本机 OpenAI Codex CLI（codex exec · 自动挂载资料）" },
  { id: "kimi", name: "Kimi Code", desc: "本机 Kimi Code CLI（kimi -p · 自动挂载资料）" },
  { id: "dsh", name: "DSH CLI", desc: "本机 DeepSeek Harness（dsh --profile headless）" },
];

const LAYOUT_LIMITS = {
  sidebarDefault: 216,
  sidebarMin: 168,
  sidebarMax: 360,
  sidebarSnapCollapse: 112,
  assistantDefault: 380,
  assistantMin: 290,
  assistantMax: 760,
  assistantSnapCollapse: 200,
  mainMin: 420,
};

const SIDEBAR_COLLAPSED_W = 58;
// At this window width and below the frame is one column and cannot be dragged.
const NARROW_LAYOUT_W = 860;

const PAGE_IDS = [
  "overview",
  "tasks",
  "projects",
  "memory",
  "review",
  "notes",
  "mounts",
  "channels",
  "apps",
  "settings",
];
const TASK_VIEWS = ["matrix", "timeboard", "priority", "sectors", "projects"];
const TASK_STATUS_FILTERS = ["all", "active", "blocked", "done"];
const PRIORITY_SORTS = ["priority", "due", "updated", "sector"];
const PROJECT_STATUS_FILTERS = ["all", "active", "paused", "completed", "archived"];
const PROJECT_TABS = ["overview", "tasks", "updates", "knowledge", "autopilot"];
const MEMORY_CATEGORIES = ["rule", "people", "preference", "context", "decision"];
const GRAPH_KINDS = ["all", "project", "sector", "person", "team", "memory"];
const REVIEW_TABS = ["daily", "weekly", "monthly", "timeline"];
const NOTES_TYPES = ["all", "note", "image", "doc", "audio"];
const CHANNEL_TABS = ["wechat", "feishu", "telegram", "slack"];
const APPS_TABS = ["catalog", "editor"];
const SETTINGS_TABS = ["engine", "voice", "proactive", "sectors", "data"];
const TASK_VIEW_TITLES = {
  matrix: "待办 · 四象限",
  timeboard: "待办 · 时间看板",
  priority: "待办 · 优先级列表",
  sectors: "待办 · 按板块",
  projects: "待办 · 按项目",
};

const LIVE_CHANNEL_LABEL = { wechat: "微信通道", feishu: "飞书通道", voice: "语音指令", text: "网页对话" };
const INBOUND_CHANNEL_NAME = { wechat: "微信", feishu: "飞书", slack: "Slack" };

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

// Numbers in markup go through here: esc() would turn 0 into "".
function num(v) {
  return String(Number(v) || 0);
}

function list(v) {
  return Array.isArray(v) ? v : [];
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function trimText(v) {
  return String(v == null ? "" : v).trim();
}

function errText(e) {
  return (e && e.message) || String(e);
}

function lsGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function lsSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) {
    // Storage may be refused; the layout still applies to this page view.
  }
}

function i18n() {
  return typeof ORVI_I18N === "object" && ORVI_I18N ? ORVI_I18N : null;
}

// Dictionary lookup that still works while the dictionary script is missing.
function tr(key, vars, fallback) {
  const d = i18n();
  if (d && typeof d.t === "function") return d.t(key, vars);
  return fallback !== undefined ? fallback : key;
}

function currentLang() {
  const d = i18n();
  return d && d.lang ? d.lang : "zh-CN";
}

function setIcon(el, name) {
  if (!el) return;
  const use = el.tagName && el.tagName.toLowerCase() === "use" ? el : el.querySelector("use");
  if (use) use.setAttribute("href", "#" + name);
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// ---------------------------------------------------------------------------
// Core operations
// ---------------------------------------------------------------------------

async function api(url, opts) {
  const o = Object.assign({}, opts || {});
  o.headers = Object.assign({ "Content-Type": "application/json" }, o.headers || {});
  const res = await fetch(url, o);
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok) {
    const msg = typeof data.error === "string" && data.error ? data.error : "请求失败 (" + res.status + ")";
    throw new Error(msg);
  }
  return data;
}

let toastTimer = null;
function showToast(msg, duration) {
  const el = byId("toast");
  if (!el) return;
  el.textContent = msg == null ? "" : String(msg);
  el.classList.add("show");
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.remove("show");
  }, Number(duration) || 2600);
}

function esc(value) {
  if (!value) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

function jsArg(value) {
  const text = value == null ? "" : String(value);
  return esc(JSON.stringify(text).replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029"));
}

// Takes ISO text or Unix milliseconds (the WeChat records carry those, as
// numbers or as digit text).
function fmtTime(iso) {
  if (!iso) return "";
  const millis = typeof iso === "number" || /^\d{11,}$/.test(String(iso)) ? Number(iso) : NaN;
  const d = new Date(isNaN(millis) ? iso : millis);
  if (isNaN(d.getTime())) return String(iso).slice(0, 16);
  return pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " + pad2(d.getHours()) + ":" + pad2(d.getMinutes());
}

function fmtSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
  return (n / (1024 * 1024)).toFixed(1) + " MB";
}

function getLocalDateStr(offsetDays) {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() + (Number(offsetDays) || 0));
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
}

function parseYMD(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text == null ? "" : text));
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
}

function addDays(date, days) {
  const d = new Date(date.getTime());
  d.setDate(d.getDate() + days);
  return d;
}

// Reads a due date from the free due text when the task has no exact date.
function inferDueDate(dueText, today) {
  let m = /(\d{4})([-/.])(\d{1,2})\2(\d{1,2})/.exec(dueText);
  if (m) return { date: new Date(Number(m[1]), Number(m[3]) - 1, Number(m[4])), inferred: false };
  m = /(?:^|\D)(\d{1,2})[-/.](\d{1,2})(?!\d)/.exec(dueText);
  if (m) return { date: new Date(today.getFullYear(), Number(m[1]) - 1, Number(m[2])), inferred: true };
  if (/今天|今日|当天/.test(dueText)) return { date: today, inferred: true };
  if (/明天|明日/.test(dueText)) return { date: addDays(today, 1), inferred: true };
  if (/后天/.test(dueText)) return { date: addDays(today, 2), inferred: true };
  // "13 天内" is no "3 天内".
  if (/(?<!\d)3\s*天内|本周/.test(dueText)) return { date: addDays(today, 2), inferred: true };
  if (/(?<!\d)7\s*天内|一周内|下周/.test(dueText)) return { date: addDays(today, 5), inferred: true };
  return null;
}

function resolveTaskSchedule(task) {
  const t0 = task || {};
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  let target = parseYMD(t0.dueDate);
  let inferred = false;
  const dueText = String(t0.due == null ? "" : t0.due).trim();
  if (!target && dueText) {
    const found = inferDueDate(dueText, today);
    if (found) {
      target = found.date;
      inferred = found.inferred;
    }
  }
  if (!target) {
    return { bucket: "later", diffDays: 9999, label: dueText || "待排期", tagClass: "tag-due", inferred: false };
  }
  const diffDays = Math.round((target.getTime() - today.getTime()) / 86400000);
  if (t0.status === "done") {
    return { bucket: "later", diffDays, label: t0.dueDate || dueText || "已完成", tagClass: "tag-due", inferred };
  }
  if (diffDays < 0) {
    return { bucket: "overdue", diffDays, label: "已过期 " + -diffDays + " 天", tagClass: "tag-overdue", inferred };
  }
  if (diffDays === 0) return { bucket: "today", diffDays, label: "今日到期", tagClass: "tag-today", inferred };
  if (diffDays <= 7) {
    const label = inferred ? dueText || diffDays + " 天内" : diffDays + " 天后";
    if (diffDays <= 3) return { bucket: "next3", diffDays, label, tagClass: "tag-soon", inferred };
    return { bucket: "next7", diffDays, label, tagClass: "tag-due", inferred };
  }
  return { bucket: "later", diffDays, label: t0.dueDate || dueText, tagClass: "tag-due", inferred };
}

// ---------------------------------------------------------------------------
// Markdown
// ---------------------------------------------------------------------------

const MD_HEADING = /^(#{1,4})\s+(.+)$/;
const MD_BULLET = /^[-*•]\s+(.*)$/;
const MD_NUMBERED = /^\d+[.)]\s+(.*)$/;
const MD_RULE = /^([-*_])\1{2,}$/;
const MD_CHECK = /^\[([xX ])\]\s+(.+)$/;

function mdIsTableSeparator(line) {
  const t = line.trim();
  return t.includes("|") && /^\|?[\s:|-]+$/.test(t);
}

function mdSplitRow(line) {
  let t = line.trim();
  if (t.startsWith("|")) t = t.slice(1);
  if (t.endsWith("|")) t = t.slice(0, -1);
  return t.split("|").map((c) => c.trim());
}

// A line that ends a paragraph (tables do not).
function mdOpensBlock(trimmed) {
  return (
    trimmed.startsWith("```") ||
    MD_HEADING.test(trimmed) ||
    trimmed.startsWith(">") ||
    MD_RULE.test(trimmed) ||
    MD_BULLET.test(trimmed) ||
    MD_NUMBERED.test(trimmed)
  );
}

function renderMarkdownHtml(text) {
  const src = String(text == null ? "" : text)
    .replace(/\r\n?/g, "\n")
    .trim();
  if (!src) return "";
  const lines = src.split("\n");
  const out = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i].trim();
    if (!line) {
      i++;
      continue;
    }
    if (line.startsWith("```")) {
      const code = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith("```")) code.push(lines[i++]);
      i++;
      out.push("<pre><code>" + esc(code.join("\n")) + "</code></pre>");
      continue;
    }
    if (MD_RULE.test(line)) {
      out.push("<hr>");
      i++;
      continue;
    }
    const h = MD_HEADING.exec(line);
    if (h) {
      const level = h[1].length;
      out.push("<h" + level + ">" + formatMarkdownInline(h[2]) + "</h" + level + ">");
      i++;
      continue;
    }
    if (line.startsWith(">")) {
      const parts = [];
      while (i < lines.length && lines[i].trim().startsWith(">")) {
        parts.push(formatMarkdownInline(lines[i].trim().slice(1).replace(/^ /, "")));
        i++;
      }
      out.push("<blockquote>" + parts.join("<br>") + "</blockquote>");
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && mdIsTableSeparator(lines[i + 1])) {
      const head = mdSplitRow(line);
      i += 2;
      const rows = [];
      while (i < lines.length && lines[i].trim() && lines[i].includes("|")) rows.push(mdSplitRow(lines[i++]));
      let html = '<div class="md-table-wrap"><table><thead><tr>';
      html += head.map((c) => "<th>" + formatMarkdownInline(c) + "</th>").join("");
      html += "</tr></thead>";
      if (rows.length) {
        html += "<tbody>";
        for (const row of rows) {
          html += "<tr>";
          for (let c = 0; c < head.length; c++) html += "<td>" + formatMarkdownInline(row[c] || "") + "</td>";
          html += "</tr>";
        }
        html += "</tbody>";
      }
      out.push(html + "</table></div>");
      continue;
    }
    if (MD_BULLET.test(line)) {
      const items = [];
      while (i < lines.length) {
        const m = MD_BULLET.exec(lines[i].trim());
        if (!m) break;
        const check = MD_CHECK.exec(m[1]);
        if (check) {
          const ticked = check[1] !== " ";
          items.push(
            '<li class="md-check"><span class="md-check-box' +
              (ticked ? " checked" : "") +
              '"></span>' +
              formatMarkdownInline(check[2]) +
              "</li>"
          );
        } else {
          items.push("<li>" + formatMarkdownInline(m[1]) + "</li>");
        }
        i++;
      }
      out.push("<ul>" + items.join("") + "</ul>");
      continue;
    }
    if (MD_NUMBERED.test(line)) {
      const items = [];
      while (i < lines.length) {
        const m = MD_NUMBERED.exec(lines[i].trim());
        if (!m) break;
        items.push("<li>" + formatMarkdownInline(m[1]) + "</li>");
        i++;
      }
      out.push("<ol>" + items.join("") + "</ol>");
      continue;
    }
    const para = [formatMarkdownInline(line)];
    i++;
    while (i < lines.length) {
      const next = lines[i].trim();
      if (!next || mdOpensBlock(next)) break;
      para.push(formatMarkdownInline(next));
      i++;
    }
    out.push("<p>" + para.join("<br>") + "</p>");
  }
  return out.join("");
}

function formatMarkdownInline(text) {
  let s = esc(text);
  // Code spans and anchor tags are set aside so later rules cannot reach into them.
  const held = [];
  const hold = (html) => "\u0000" + (held.push(html) - 1) + "\u0000";
  s = s.replace(/`([^`\n]+)`/g, (_, code) => hold("<code>" + code + "</code>"));
  s = s.replace(/\[([^\]\n]+)\]\(([^\s)]+)\)/g, (_, label, target) => {
    if (!/^(https?:\/\/|\/)/i.test(target)) return label;
    return hold('<a href="' + target + '" target="_blank" rel="noopener noreferrer">') + label + hold("</a>");
  });
  s = s.replace(/\*\*([^\n]+?)\*\*/g, "<strong>$1</strong>");
  s = s.replace(/__([^\n]+?)__/g, "<strong>$1</strong>");
  s = s.replace(/~~([^\n]+?)~~/g, "<del>$1</del>");
  s = s.replace(/(^|[^*])\*([^*\n]+)\*(?!\*)/g, "$1<em>$2</em>");
  // Held parts may nest (a code span inside a link label), so restore until none is left.
  for (let guard = 0; guard < 3 && s.includes("\u0000"); guard++) {
    s = s.replace(/\u0000(\d+)\u0000/g, (_, n) => held[Number(n)]);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Identity, avatar and appearance
// ---------------------------------------------------------------------------

function getBotIdentity() {
  const s = state.settings || {};
  const text = (v) => String(v == null ? "" : v).trim();
  return {
    botName: text(s.bot_name) || "Orvi",
    ownerName: text(s.owner_name) || "Ilvo",
    avatarPreset: s.bot_avatar_preset || "aria",
    avatarData: s.bot_avatar_data || "",
    style: s.bot_style || "chief_of_staff",
    persona: s.bot_persona || "",
  };
}

function renderBotAvatar(size, identity) {
  const px = Number(size) || 28;
  const id = identity || getBotIdentity();
  const radius = Math.max(6, Math.round(px * 0.28));
  const imgStyle = "width:100%;height:100%;object-fit:cover;display:block";
  let bg;
  let inner;
  if (id.avatarPreset === "custom" && String(id.avatarData || "").startsWith("data:image/")) {
    bg = "#0f172a";
    inner = '<img src="' + esc(id.avatarData) + '" alt="' + esc(id.botName) + '" style="' + imgStyle + '">';
  } else {
    const p = BOT_AVATAR_PRESETS.find((x) => x.id === id.avatarPreset) || BOT_AVATAR_PRESETS[0];
    bg = p.bg;
    inner = p.src ? '<img src="' + esc(p.src) + '" alt="' + esc(p.label) + '" style="' + imgStyle + '">' : p.svg;
  }
  return (
    '<span class="bot-avatar" style="width:' +
    px +
    "px;height:" +
    px +
    "px;border-radius:" +
    radius +
    "px;background:" +
    bg +
    '">' +
    inner +
    "</span>"
  );
}

function renderBotBranding() {
  const identity = getBotIdentity();
  const avatar = byId("pane-avatar");
  if (avatar) avatar.innerHTML = renderBotAvatar(30, identity);
  setText("pane-bot-name", identity.botName);
  const placeholder = tr("pane.placeholder", { bot: identity.botName }, "直接和 " + identity.botName + " 对话");
  const input = byId("pane-chat-input");
  if (input) input.setAttribute("placeholder", placeholder);
  const d = i18n();
  if (d && typeof d.applyStaticDOM === "function") d.applyStaticDOM();
  if (input && String(input.getAttribute("placeholder") || "").includes("{bot}")) {
    input.setAttribute("placeholder", placeholder);
  }
  // The dictionary rewrites the send and voice labels; a running command or
  // capture keeps what it shows.
  if (state.busyCommand) setSendButtonsBusy(true);
  if (voiceUi.active) setVoiceUiState(true, voiceUi.text);
  updateDocumentTitle();
}

function applyAppearancePrefs() {
  const d = i18n();
  if (!d) return;
  const s = state.settings || {};
  if (typeof d.setLang === "function") d.setLang(s.ui_lang || "auto");
  if (typeof d.applyTheme === "function") d.applyTheme(s.ui_theme || "light");
}

// ---------------------------------------------------------------------------
// Selects shared by the drawer and the modals
// ---------------------------------------------------------------------------

function reconcileSelectedProject() {
  const ids = new Set(list(state.projects).map((p) => p.id));
  const keep = (v) => v === "all" || v === "none" || ids.has(v);
  if (!keep(state.selectedProject)) state.selectedProject = "all";
  if (state.activeProjectId && !keep(state.activeProjectId)) state.activeProjectId = "";
}

function fillSelect(id, html) {
  const sel = byId(id);
  if (!sel) return;
  const value = sel.value;
  sel.innerHTML = html;
  if (value && Array.from(sel.options).some((o) => o.value === value)) sel.value = value;
}

function populateSectorSelects() {
  const opts = list(state.sectors)
    .map((name) => '<option value="' + esc(name) + '">' + esc(name) + "</option>")
    .join("");
  fillSelect("d-sector", opts);
  fillSelect("c-sector", opts);
  fillSelect("proj-sector", '<option value="">不限定板块</option>' + opts);
}

function populateProjectSelects() {
  const projects = list(state.projects);
  const label = (p) => esc(p.name) + (p.slug ? " (@" + esc(p.slug) + ")" : "");
  let html = '<option value="">无（独立事项）</option>';
  html += projects
    .filter((p) => p.status !== "archived")
    .map((p) => '<option value="' + esc(p.id) + '">' + label(p) + "</option>")
    .join("");
  const archived = projects.filter((p) => p.status === "archived");
  if (archived.length) {
    html +=
      '<optgroup label="已归档项目">' +
      archived.map((p) => '<option value="' + esc(p.id) + '">' + esc(p.name) + " [归档]</option>").join("") +
      "</optgroup>";
  }
  fillSelect("d-project", html);
  fillSelect("c-project", html);
  const mounts = list(state.mounts)
    .map((m) => {
      const desc = m.description ? " · " + esc(Array.from(String(m.description)).slice(0, 24).join("")) : "";
      return '<option value="' + esc(m.alias) + '">@' + esc(m.alias) + desc + "</option>";
    })
    .join("");
  fillSelect("proj-mount", '<option value="">不绑定本地目录</option>' + mounts);
}

// ---------------------------------------------------------------------------
// Drawing the frame
// ---------------------------------------------------------------------------

function renderAll() {
  renderEngineStatus();
  renderBotBranding();
  renderSidebar();
  renderMainStage();
  renderChatFeed();
}

function renderSidebar() {
  const stats = state.stats || {};
  setText("badge-open-total", num(stats.open));
  setText("badge-projects-total", num(list(state.projects).filter((p) => p.status === "active").length));
  setText("badge-memories-total", num(list(state.memories).length));
  setText("badge-updates-total", num(list(state.recentUpdates).length));
  setText("badge-mounts-total", num(list(state.mounts).length));
  setText("badge-notes-total", num(list(state.notesList).length + list(state.inboxFiles).length));
  const alerts = list(state.reminders).filter((r) => r.status === "fired" || r.status === "pending").length;
  const alertBadge = byId("badge-alerts-total");
  if (alertBadge) {
    alertBadge.textContent = num(alerts);
    alertBadge.classList.toggle("hidden", alerts === 0);
  }
  const bridge = state.bridge || {};
  const connected = Number(bridge.connectedCount) || 0;
  setText("badge-channels-state", connected > 0 ? connected + " 在线" : bridge.reachable ? "就绪" : "待连");
  setText("badge-apps-total", num(list(state.mcpApps).filter((a) => a.enabled).length));
  const upd = state.updateInfo;
  const updBadge = byId("badge-update-avail");
  if (updBadge) {
    const show = !!(upd && upd.updateAvailable === true && upd.latestVersion);
    if (show) updBadge.textContent = String(upd.latestVersion);
    updBadge.classList.toggle("hidden", !show);
  }
  document.querySelectorAll(".nav-item[data-page]").forEach((btn) => {
    const page = btn.getAttribute("data-page");
    const active = page === state.currentPage || (page === "memory" && state.currentPage === "graph");
    btn.classList.toggle("active", active);
  });
}

function renderEngineStatus() {
  const dot = byId("engine-dot");
  const engine = state.engine || {};
  const provider = engine.activeProvider || (state.settings || {}).ai_provider || "agy";
  let ok;
  let label;
  if (provider === "openai_compat") {
    ok = !!engine.apiConfigured;
    label = ok ? "API · " + (engine.apiModel || "LLM") : "API 待配 Key";
  } else {
    const known = CLI_PROVIDERS.find((p) => p.id === provider);
    const name = known ? known.name : provider;
    let status = isObject(engine.clis) ? engine.clis[provider] : null;
    if (!status && provider === "agy") status = engine.agy;
    ok = !!(status && status.ok);
    if (ok) {
      const version = String(status.version || "").trim().split(/\s+/)[0];
      label = name + " " + (version || "就绪");
    } else {
      label = name + " 未就绪";
    }
  }
  if (dot) {
    dot.classList.toggle("ok", ok);
    dot.classList.toggle("warn", !ok);
  }
  setText("engine-label", label);
}

function renderMainStage() {
  if (!(state.currentPage === "memory" && state.memoryView === "graph")) disposeGraphChart();
  const stage = byId("view-stage");
  if (!stage) return;
  const drawers = {
    overview: renderOverviewPage,
    tasks: renderTasksPage,
    projects: renderProjectsPage,
    memory: renderMemoryPage,
    review: renderReviewPage,
    notes: renderNotesPage,
    mounts: renderMountsPage,
    channels: renderChannelsPage,
    apps: renderAppsPage,
    settings: renderSettingsPage,
  };
  keepingFocus(stage, () => (drawers[state.currentPage] || renderOverviewPage)(stage));
}

// A redraw replaces the page's fields, also while the owner types in one
// (a "sync" event redraws the page it changed). The field of the same id in
// the new page takes over the focus and the caret, so the typing goes on.
function keepingFocus(stage, draw) {
  const active = document.activeElement;
  const id = active && active !== stage && stage.contains(active) ? active.id : "";
  let start = null;
  let end = null;
  try {
    start = active.selectionStart;
    end = active.selectionEnd;
  } catch (_) {
    // Fields without a caret (selects, buttons): only the focus moves.
  }
  draw();
  if (!id) return;
  const again = byId(id);
  if (!again || again === active || !stage.contains(again)) return;
  again.focus({ preventScroll: true });
  if (typeof start === "number" && typeof again.setSelectionRange === "function") {
    try {
      again.setSelectionRange(start, end);
    } catch (_) {
      // A field of another kind under the same id: the focus is enough.
    }
  }
}

// ---------------------------------------------------------------------------
// Router
// ---------------------------------------------------------------------------

function pageTitle() {
  switch (state.currentPage) {
    case "overview":
      return "全局工作台";
    case "tasks":
      return TASK_VIEW_TITLES[state.taskView] || "待办事项";
    case "projects":
      return "项目管理";
    case "notes":
      return "资料收纳";
    case "memory":
      if (state.memoryView === "graph") return "全局知识图谱";
      if (state.memoryCategoryFilter && state.memoryCategoryFilter !== "all") {
        return "个人记忆 · " + (MEM_CAT_LABEL[state.memoryCategoryFilter] || state.memoryCategoryFilter);
      }
      return "记忆与图谱";
    case "review":
      return "进展复盘";
    case "mounts":
      return state.activeMountAlias ? "挂载资料 · @" + state.activeMountAlias : "挂载资料";
    case "channels":
      return "通道桥接";
    case "apps":
      return "应用连接";
    case "settings":
      return "系统设置";
    default:
      return "工作台";
  }
}

function updateDocumentTitle() {
  document.title = pageTitle() + " | " + getBotIdentity().botName;
}

function buildRouteURL() {
  const q = new URLSearchParams();
  let path = "/overview";
  switch (state.currentPage) {
    case "tasks": {
      const view = TASK_VIEWS.includes(state.taskView) ? state.taskView : "matrix";
      path = "/tasks/" + view;
      if (state.selectedSector && state.selectedSector !== "all") q.set("sector", state.selectedSector);
      if (state.selectedProject && state.selectedProject !== "all") q.set("project", state.selectedProject);
      if (state.selectedStatus && state.selectedStatus !== "all") q.set("status", state.selectedStatus);
      if (view === "priority" && state.prioritySort && state.prioritySort !== "priority") {
        q.set("sort", state.prioritySort);
      }
      break;
    }
    case "projects":
      path = "/projects" + (state.activeProjectId ? "/" + encodeURIComponent(state.activeProjectId) : "");
      if (state.projectStatusFilter && state.projectStatusFilter !== "all") q.set("status", state.projectStatusFilter);
      if (state.activeProjectTab && state.activeProjectTab !== "overview") q.set("tab", state.activeProjectTab);
      break;
    case "memory":
      if (state.memoryView === "graph") {
        path = "/memory/graph";
        if (state.graph.filter && state.graph.filter !== "all") q.set("kind", state.graph.filter);
      } else {
        const cat = state.memoryCategoryFilter;
        path = "/memory" + (cat && cat !== "all" ? "/" + cat : "");
      }
      break;
    case "review":
      path = "/review" + (state.reviewTab && state.reviewTab !== "all" ? "/" + state.reviewTab : "");
      break;
    case "notes":
      path = "/notes";
      if (state.notesFilter && state.notesFilter !== "all") q.set("type", state.notesFilter);
      break;
    case "mounts":
      path = "/docs" + (state.activeMountAlias ? "/" + encodeURIComponent(state.activeMountAlias) : "");
      if (state.activeMountPath) q.set("path", state.activeMountPath);
      break;
    case "channels":
      path = "/channels" + (state.channelsTab && state.channelsTab !== "overview" ? "/" + state.channelsTab : "");
      break;
    case "apps":
      path = "/apps" + (state.appsTab && state.appsTab !== "connected" ? "/" + state.appsTab : "");
      break;
    case "settings":
      path = "/settings" + (state.settingsTab && state.settingsTab !== "persona" ? "/" + state.settingsTab : "");
      break;
    default:
      path = "/overview";
  }
  const qs = q.toString();
  return path + (qs ? "?" + qs : "");
}

function decodeSegment(seg) {
  try {
    return decodeURIComponent(seg);
  } catch (e) {
    return seg;
  }
}

function oneOf(value, allowed, fallback) {
  return allowed.includes(value) ? value : fallback;
}

function readGraphKind(params) {
  state.graph.filter = oneOf(String(params.get("kind") || "").toLowerCase(), GRAPH_KINDS, "all");
}

function parseRouteFromURL() {
  let path = window.location.pathname || "/";
  let search = window.location.search || "";
  const hash = window.location.hash || "";
  // Old links carried the page in the fragment ("/#channels").
  if ((path === "/" || path === "") && hash.length > 1) {
    let frag = hash.replace(/^#\/?/, "");
    const qi = frag.indexOf("?");
    if (qi >= 0) {
      if (!search) search = frag.slice(qi);
      frag = frag.slice(0, qi);
    }
    path = frag;
  }
  const params = new URLSearchParams(search);
  const segs = path.split("/").filter(Boolean);
  const first = (segs[0] || "").toLowerCase();
  const rawSecond = segs[1] || "";
  const second = rawSecond.toLowerCase();

  switch (first) {
    case "tasks":
      state.currentPage = "tasks";
      state.taskView = oneOf(second, TASK_VIEWS, "matrix");
      state.selectedSector = params.get("sector") || "all";
      state.selectedProject = params.get("project") || "all";
      state.selectedStatus = oneOf(params.get("status") || "all", TASK_STATUS_FILTERS, "all");
      state.prioritySort = oneOf(params.get("sort") || "priority", PRIORITY_SORTS, "priority");
      break;
    case "projects":
      state.currentPage = "projects";
      state.activeProjectId = rawSecond ? decodeSegment(rawSecond) : "";
      state.projectStatusFilter = oneOf(
        String(params.get("status") || "").toLowerCase(),
        PROJECT_STATUS_FILTERS,
        "all"
      );
      state.activeProjectTab = oneOf(String(params.get("tab") || "").toLowerCase(), PROJECT_TABS, "overview");
      break;
    case "memory":
      state.currentPage = "memory";
      if (second === "graph") {
        state.memoryView = "graph";
        readGraphKind(params);
      } else {
        state.memoryView = "list";
        state.memoryCategoryFilter = oneOf(second, MEMORY_CATEGORIES, "all");
      }
      break;
    case "graph":
      state.currentPage = "memory";
      state.memoryView = "graph";
      readGraphKind(params);
      break;
    case "review":
      if (second === "entities") {
        state.currentPage = "memory";
        state.memoryView = "graph";
      } else if (second === "notes") {
        state.currentPage = "notes";
        state.notesFilter = oneOf(String(params.get("type") || "").toLowerCase(), NOTES_TYPES, "all");
      } else {
        state.currentPage = "review";
        state.reviewTab = second === "feed" ? "timeline" : oneOf(second, REVIEW_TABS, "all");
      }
      break;
    case "notes":
    case "inbox":
      state.currentPage = "notes";
      state.notesFilter = oneOf(String(params.get("type") || "").toLowerCase(), NOTES_TYPES, "all");
      break;
    case "docs":
    case "mounts":
      state.currentPage = "mounts";
      if (rawSecond) {
        state.activeMountAlias = decodeSegment(rawSecond);
        state.activeMountPath = params.get("path") || "";
      }
      break;
    case "channels":
      state.currentPage = "channels";
      state.channelsTab = oneOf(second, CHANNEL_TABS, "overview");
      break;
    case "apps":
      state.currentPage = "apps";
      state.appsTab = oneOf(second, APPS_TABS, "connected");
      break;
    case "settings":
      state.currentPage = "settings";
      state.settingsTab = oneOf(second, SETTINGS_TABS, "persona");
      break;
    default:
      state.currentPage = "overview";
  }
}

function syncURL(replace) {
  const url = buildRouteURL();
  const current = window.location.pathname + window.location.search;
  if (url !== current) {
    try {
      if (replace) window.history.replaceState(null, "", url);
      else window.history.pushState(null, "", url);
    } catch (e) {
      // The history interface may refuse (sandboxed frames); the page still works.
    }
  }
  updateDocumentTitle();
}

// Loads what a page needs before it can draw; false when the page draws at once.
function loadPageThenDraw() {
  if (state.currentPage === "mounts" && state.activeMountAlias) {
    browseMount(state.activeMountAlias, state.activeMountPath, true);
    return true;
  }
  if (state.currentPage === "channels") {
    refreshBridgeStatus();
    return true;
  }
  if (state.currentPage === "notes") {
    loadArchivedNotes();
    return true;
  }
  return false;
}

function switchPage(page, opts) {
  const o = opts || {};
  stopWechatBindPoll();
  if (page === "graph") {
    state.currentPage = "memory";
    state.memoryView = "graph";
  } else {
    state.currentPage = PAGE_IDS.includes(page) ? page : "overview";
  }
  renderSidebar();
  if (!o.skipUrl) syncURL(false);
  if (loadPageThenDraw()) return;
  if (state.currentPage === "settings") {
    api("/api/settings")
      .then((data) => {
        if (isObject(data.settings)) state.settings = data.settings;
        if (isObject(data.engine)) state.engine = data.engine;
      })
      .catch(() => {})
      .then(() => {
        if (state.currentPage !== "settings") return;
        renderEngineStatus();
        renderMainStage();
      });
    return;
  }
  renderMainStage();
}

function jumpToTasks(filters) {
  const f = filters || {};
  if (f.view) state.taskView = f.view;
  state.selectedSector = f.sector || "all";
  state.selectedProject = f.project || "all";
  state.selectedStatus = f.status || "all";
  switchPage("tasks");
}

function switchTaskView(view) {
  state.taskView = view;
  syncURL(false);
  renderMainStage();
}

function setTaskSector(name) {
  state.selectedSector = name;
  syncURL(false);
  renderMainStage();
}

function setTaskProject(id) {
  state.selectedProject = id;
  syncURL(false);
  renderMainStage();
}

function setTaskStatus(status) {
  state.selectedStatus = status;
  syncURL(false);
  renderMainStage();
}

function setPrioritySort(key) {
  state.prioritySort = key;
  syncURL(false);
  renderTasksContentOnly();
}

function setTaskSearch(text) {
  state.searchQuery = text == null ? "" : String(text);
  renderTasksContentOnly();
}

function handlePopState() {
  stopWechatBindPoll();
  parseRouteFromURL();
  reconcileSelectedProject();
  updateDocumentTitle();
  renderSidebar();
  if (!loadPageThenDraw()) renderMainStage();
}

// ---------------------------------------------------------------------------
// Pane layout
// ---------------------------------------------------------------------------

function appShell() {
  return byId("app-shell");
}

function cssWidth(shell, prop, fallback) {
  const inline = parseFloat(shell.style.getPropertyValue(prop));
  if (!isNaN(inline)) return inline;
  const computed = parseFloat(getComputedStyle(shell).getPropertyValue(prop));
  return isNaN(computed) ? fallback : computed;
}

function currentSidebarWidth(shell) {
  if (shell.classList.contains("sidebar-collapsed")) return SIDEBAR_COLLAPSED_W;
  return cssWidth(shell, "--sidebar-w", LAYOUT_LIMITS.sidebarDefault);
}

function currentAssistantWidth(shell) {
  if (shell.classList.contains("assistant-collapsed")) return 0;
  return cssWidth(shell, "--assistant-w", LAYOUT_LIMITS.assistantDefault);
}

function applyPaneWidth(side, px, persist) {
  const shell = appShell();
  if (!shell) return 0;
  const L = LAYOUT_LIMITS;
  const ww = window.innerWidth;
  const wanted = Math.round(Number(px) || 0);
  let w;
  if (side === "sidebar") {
    const bound = Math.max(L.sidebarMin, Math.min(L.sidebarMax, ww - currentAssistantWidth(shell) - L.mainMin));
    w = Math.min(Math.max(wanted, L.sidebarMin), bound);
    shell.style.setProperty("--sidebar-w", w + "px");
    if (persist) lsSet("orvi_sidebar_width", String(w));
  } else {
    const bound = Math.max(L.assistantMin, Math.min(L.assistantMax, ww - currentSidebarWidth(shell) - L.mainMin));
    w = Math.min(Math.max(wanted, L.assistantMin), bound);
    shell.style.setProperty("--assistant-w", w + "px");
    if (persist) lsSet("orvi_assistant_width", String(w));
  }
  return w;
}

function syncAssistantToggle() {
  const shell = appShell();
  const btn = byId("toggle-assistant-btn");
  if (shell && btn) btn.classList.toggle("active", !shell.classList.contains("assistant-collapsed"));
}

function toggleSidebar() {
  const shell = appShell();
  if (!shell) return;
  const collapsed = shell.classList.toggle("sidebar-collapsed");
  lsSet("orvi_sidebar_collapsed", collapsed ? "1" : "0");
}

function toggleAssistantPane() {
  const shell = appShell();
  if (!shell) return;
  const collapsed = shell.classList.toggle("assistant-collapsed");
  lsSet("orvi_assistant_collapsed", collapsed ? "1" : "0");
  syncAssistantToggle();
  if (!collapsed) {
    setTimeout(() => {
      const input = byId("pane-chat-input");
      if (input) input.focus();
    }, 60);
  }
}

function openAssistantPane() {
  const shell = appShell();
  if (!shell) return;
  shell.classList.remove("assistant-collapsed");
  lsSet("orvi_assistant_collapsed", "0");
  syncAssistantToggle();
}

let resizersBound = false;

function bindResizers() {
  if (resizersBound) return;
  resizersBound = true;
  bindResizer("resizer-left", "sidebar");
  bindResizer("resizer-right", "assistant");
  window.addEventListener("resize", () => {
    const shell = appShell();
    if (!shell || window.innerWidth <= NARROW_LAYOUT_W) return;
    // Only stored widths are clamped again: clamping the width in effect would
    // keep a pane shrunk by a narrow moment after the window grows back.
    if (!shell.classList.contains("sidebar-collapsed")) {
      const stored = Number(lsGet("orvi_sidebar_width"));
      if (stored) applyPaneWidth("sidebar", stored, false);
    }
    if (!shell.classList.contains("assistant-collapsed")) {
      const stored = Number(lsGet("orvi_assistant_width"));
      if (stored) applyPaneWidth("assistant", stored, false);
    }
  });
}

function bindResizer(id, side) {
  const handle = byId(id);
  if (!handle) return;
  let drag = null;

  const finish = (e) => {
    if (!drag) return;
    const shell = appShell();
    try {
      if (handle.hasPointerCapture && handle.hasPointerCapture(e.pointerId)) handle.releasePointerCapture(e.pointerId);
    } catch (err) {
      // The capture is gone already.
    }
    if (shell) {
      shell.classList.remove("is-resizing");
      if (side === "sidebar") {
        const collapsed = shell.classList.contains("sidebar-collapsed");
        lsSet("orvi_sidebar_collapsed", collapsed ? "1" : "0");
        if (!collapsed && drag.width) lsSet("orvi_sidebar_width", String(drag.width));
      } else {
        const pane = byId("assistant-pane");
        if (pane) pane.style.opacity = "";
        if (drag.collapse) {
          shell.classList.add("assistant-collapsed");
          const stored = Number(lsGet("orvi_assistant_width")) || LAYOUT_LIMITS.assistantDefault;
          shell.style.setProperty("--assistant-w", Math.round(stored) + "px");
        }
        const collapsed = shell.classList.contains("assistant-collapsed");
        lsSet("orvi_assistant_collapsed", collapsed ? "1" : "0");
        if (!collapsed && drag.width) lsSet("orvi_assistant_width", String(drag.width));
        syncAssistantToggle();
      }
    }
    drag = null;
  };

  handle.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || window.innerWidth <= NARROW_LAYOUT_W) return;
    const shell = appShell();
    if (!shell) return;
    e.preventDefault();
    drag = { width: 0, collapse: false };
    try {
      handle.setPointerCapture(e.pointerId);
    } catch (err) {
      // Without capture the drag still follows the pointer over the handle.
    }
    shell.classList.add("is-resizing");
  });

  handle.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const shell = appShell();
    if (!shell) return;
    const x = e.clientX;
    if (side === "sidebar") {
      if (x < LAYOUT_LIMITS.sidebarSnapCollapse) {
        shell.classList.add("sidebar-collapsed");
      } else {
        shell.classList.remove("sidebar-collapsed");
        drag.width = applyPaneWidth("sidebar", x, false);
      }
    } else {
      const pane = byId("assistant-pane");
      const wanted = window.innerWidth - x;
      if (wanted < LAYOUT_LIMITS.assistantSnapCollapse) {
        if (pane) pane.style.opacity = "0.45";
        drag.collapse = true;
      } else {
        if (pane) pane.style.opacity = "";
        drag.collapse = false;
        drag.width = applyPaneWidth("assistant", wanted, false);
      }
    }
  });

  handle.addEventListener("pointerup", finish);
  handle.addEventListener("pointercancel", finish);

  handle.addEventListener("dblclick", () => {
    const shell = appShell();
    if (!shell) return;
    if (side === "sidebar") {
      shell.classList.remove("sidebar-collapsed");
      applyPaneWidth("sidebar", LAYOUT_LIMITS.sidebarDefault, true);
      lsSet("orvi_sidebar_collapsed", "0");
      showToast("已恢复左侧导航栏默认宽度");
    } else {
      shell.classList.remove("assistant-collapsed");
      applyPaneWidth("assistant", LAYOUT_LIMITS.assistantDefault, true);
      lsSet("orvi_assistant_collapsed", "0");
      syncAssistantToggle();
      showToast("已恢复右侧助理栏默认宽度");
    }
  });
}

function restoreLayoutPrefs() {
  const shell = appShell();
  if (shell) {
    shell.classList.toggle("sidebar-collapsed", lsGet("orvi_sidebar_collapsed") === "1");
    const assistant = lsGet("orvi_assistant_collapsed");
    shell.classList.toggle("assistant-collapsed", assistant === null || assistant === "1");
    const sw = Number(lsGet("orvi_sidebar_width"));
    if (sw) applyPaneWidth("sidebar", sw, false);
    const aw = Number(lsGet("orvi_assistant_width"));
    if (aw) applyPaneWidth("assistant", aw, false);
  }
  const compact = lsGet("orvi_task_compact");
  if (compact !== null) state.taskCompact = compact !== "0";
  syncAssistantToggle();
  bindResizers();
}

// ---------------------------------------------------------------------------
// Keys and the input-method guard
// ---------------------------------------------------------------------------

const ime = { composing: false, endedAt: 0 };

function isIMEEvent(event) {
  if (!event) return false;
  if (event.isComposing || event.keyCode === 229 || ime.composing) return true;
  return event.key === "Enter" && Date.now() - ime.endedAt < 120;
}

function isFormField(el) {
  if (!el || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select";
}

function onGlobalKeydown(e) {
  if (isIMEEvent(e)) return;
  const key = e.key;
  if ((e.ctrlKey || e.metaKey) && (key === "k" || key === "K")) {
    e.preventDefault();
    const input = byId("command-input");
    if (input) input.focus();
    return;
  }
  if ((key === "n" || key === "N") && !e.ctrlKey && !e.metaKey && !e.altKey && !isFormField(document.activeElement)) {
    e.preventDefault();
    openCreateModal();
    return;
  }
  if (key === "Escape") {
    closeMentionPopover();
    closeDrawer();
    ["create-modal", "project-modal", "mount-modal", "memory-modal", "reminder-modal"].forEach(closeModal);
  }
}

function bindCommandBox(id, source) {
  const input = byId(id);
  if (!input) return;
  input.addEventListener("input", () => handleMentionInput(source));
  input.addEventListener("keydown", (e) => {
    if (handleMentionKeydown(e, source)) return;
    if (isIMEEvent(e)) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      submitCommand("text", source);
    }
  });
}

function bindDocumentListeners() {
  document.addEventListener(
    "compositionstart",
    () => {
      ime.composing = true;
    },
    true
  );
  document.addEventListener(
    "compositionend",
    () => {
      ime.composing = false;
      ime.endedAt = Date.now();
    },
    true
  );
  document.addEventListener("keydown", onGlobalKeydown);
  // Pressing (not releasing) outside closes the picker, so the pane's "@" chip
  // can open it within the same click.
  document.addEventListener("mousedown", (e) => {
    if (!state.mention.open) return;
    const target = e.target;
    const inside = (id) => {
      const el = byId(id);
      return !!(el && target && el.contains(target));
    };
    if (inside("mention-popover") || inside("command-input") || inside("pane-chat-input")) return;
    closeMentionPopover();
  });
  bindCommandBox("command-input", "top");
  bindCommandBox("pane-chat-input", "pane");
  const fileInput = byId("pane-file-input");
  if (fileInput) fileInput.addEventListener("change", handleChatFileUpload);
  window.addEventListener("popstate", handlePopState);
  try {
    const mq = window.matchMedia("(prefers-color-scheme: dark)");
    const onChange = () => {
      const d = i18n();
      if ((state.settings || {}).ui_theme === "system" && d && typeof d.applyTheme === "function") {
        d.applyTheme("system");
      }
    };
    if (typeof mq.addEventListener === "function") mq.addEventListener("change", onChange);
    else if (typeof mq.addListener === "function") mq.addListener(onChange);
  } catch (e) {
    // No colour-scheme queries in this browser.
  }
}

// ---------------------------------------------------------------------------
// Theme and language from the header
// ---------------------------------------------------------------------------

function patchSetting(body) {
  api("/api/settings", { method: "PATCH", body: JSON.stringify(body) })
    .then((data) => {
      if (isObject(data.settings)) state.settings = data.settings;
    })
    .catch(() => {});
}

function quickToggleTheme() {
  const current = document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
  const next = current === "dark" ? "light" : "dark";
  const d = i18n();
  if (d && typeof d.applyTheme === "function") d.applyTheme(next);
  state.settings.ui_theme = next;
  patchSetting({ ui_theme: next });
  if (state.currentPage === "settings" && state.settingsTab === "persona") renderMainStage();
  showToast(tr("toast.theme_changed", null, "主题已切换"));
}

function quickToggleLang() {
  const next = currentLang() === "en-US" ? "zh-CN" : "en-US";
  const d = i18n();
  if (d && typeof d.setLang === "function") d.setLang(next);
  state.settings.ui_lang = next;
  patchSetting({ ui_lang: next });
  renderAll();
  showToast(next === "en-US" ? "Language switched to English" : "界面语言已切换为简体中文");
}

// ---------------------------------------------------------------------------
// Start-up, live events and the silent refresh
// ---------------------------------------------------------------------------

function takeList(data, key) {
  if (Array.isArray(data[key])) state[key] = data[key];
}

// Takes the fresh lists an answer carries; absent ones keep what the page holds.
function takeAnswerLists(data, keys) {
  state.answersTaken += 1;
  for (const key of keys) {
    if (key === "stats") {
      if (isObject(data.stats)) state.stats = data.stats;
    } else {
      takeList(data, key);
    }
  }
}

function applyBootstrapData(data) {
  state.version = typeof data.version === "string" ? data.version : "";
  for (const key of [
    "sectors",
    "projects",
    "tasks",
    "recentUpdates",
    "messages",
    "mounts",
    "memories",
    "reviews",
    "reminders",
    "mcpApps",
  ]) {
    state[key] = list(data[key]);
  }
  state.stats = isObject(data.stats) ? data.stats : null;
  state.bridge = isObject(data.bridge) ? data.bridge : null;
  state.autostart = isObject(data.autostart) ? data.autostart : null;
  state.settings = isObject(data.settings) ? data.settings : {};
  state.asr = isObject(data.asr) ? data.asr : {};
  state.engine = isObject(data.engine) ? data.engine : {};
}

function loadNotesBadge() {
  api("/api/notes")
    .then((data) => {
      if (Array.isArray(data.notes)) state.notesList = data.notes;
      if (Array.isArray(data.inbox)) state.inboxFiles = data.inbox;
      renderSidebar();
    })
    .catch(() => {});
}

function loadUpdateStatus() {
  api("/api/system/update")
    .then((data) => {
      if (!isObject(data.update)) return;
      state.updateInfo = data.update;
      renderSidebar();
      if (state.currentPage === "settings" && state.settingsTab === "data") renderMainStage();
    })
    .catch(() => {});
}

// The bootstrap carries no speech-to-text status; the health record does.
function loadAsrStatus() {
  api("/api/health")
    .then((data) => {
      if (isObject(data.asr)) state.asr = data.asr;
    })
    .catch(() => {});
}

async function bootstrap() {
  restoreLayoutPrefs();
  parseRouteFromURL();
  try {
    const data = await api("/api/bootstrap");
    applyBootstrapData(data);
    applyAppearancePrefs();
    if (!state.activeMountAlias && state.mounts.length && state.mounts[0].alias) {
      state.activeMountAlias = state.mounts[0].alias;
    }
    reconcileSelectedProject();
    populateSectorSelects();
    populateProjectSelects();
    syncURL(true);
    renderAll();
    if (state.currentPage === "mounts" && state.activeMountAlias) {
      await browseMount(state.activeMountAlias, state.activeMountPath, true);
    } else if (state.currentPage === "channels") {
      await refreshBridgeStatus();
    } else if (state.currentPage === "notes") {
      await loadArchivedNotes();
    } else {
      loadNotesBadge();
    }
    if (state.settings.onboarding_completed === "false") openOnboardingWizard(false);
  } catch (e) {
    showToast("初始化失败：" + errText(e), 4500);
    return;
  }
  loadUpdateStatus();
  loadAsrStatus();
  connectEventStream();
}

function parseEventData(ev) {
  try {
    const data = JSON.parse(ev && ev.data);
    return isObject(data) ? data : {};
  } catch (e) {
    return {};
  }
}

function connectEventStream() {
  if (typeof window.EventSource === "undefined") return;
  if (state.eventSource) {
    try {
      state.eventSource.close();
    } catch (e) {
      // Already closed.
    }
  }
  const es = new EventSource("/api/events");
  state.eventSource = es;
  es.addEventListener("sync", (ev) => {
    const p = parseEventData(ev);
    const reason = String(p.reason || "");
    if (reason === "update_available") {
      loadUpdateStatus();
      return;
    }
    if (
      reason.startsWith("project_job_") &&
      state.currentPage === "projects" &&
      state.activeProjectId &&
      state.activeProjectId !== "none"
    ) {
      loadProjectJobs(state.activeProjectId, true);
    }
    if (state.sseSyncTimer) clearTimeout(state.sseSyncTimer);
    state.sseSyncTimer = setTimeout(() => {
      state.sseSyncTimer = null;
      silentRefresh(p);
    }, 220);
  });
  es.addEventListener("assistant_progress", (ev) => {
    const p = parseEventData(ev);
    if (p.phase === "done" || !p.text) {
      clearLiveProgress();
      return;
    }
    setLiveProgress(String(p.text), p.channel, p.phase || "thinking");
    if (["wechat", "feishu", "telegram", "slack"].includes(p.channel)) openAssistantPane();
  });
}

function lastMessageId() {
  const msgs = list(state.messages);
  return msgs.length ? msgs[msgs.length - 1].id : null;
}

async function silentRefresh(payload) {
  const p = payload || {};
  const answersBefore = state.answersTaken;
  try {
    const data = await api("/api/bootstrap");
    if (state.answersTaken !== answersBefore) {
      // An answer came while this was on its way and may be newer than it:
      // the board is asked for again instead.
      silentRefresh(p);
      return;
    }
    const lastBefore = lastMessageId();
    for (const key of ["tasks", "recentUpdates", "mounts", "memories", "reminders", "mcpApps", "projects", "reviews"]) {
      takeList(data, key);
    }
    if (isObject(data.stats)) state.stats = data.stats;
    if (data.bridge !== undefined) state.bridge = isObject(data.bridge) ? data.bridge : null;
    if (isObject(data.engine)) state.engine = data.engine;
    if (data.autostart !== undefined) state.autostart = isObject(data.autostart) ? data.autostart : null;
    if (isObject(data.asr)) state.asr = data.asr;
    if (Array.isArray(data.sectors)) {
      state.sectors = data.sectors;
      populateSectorSelects();
    }
    // A running command's optimistic bubble must stay until its own answer.
    if (!state.busyCommand && Array.isArray(data.messages)) state.messages = data.messages;
    reconcileSelectedProject();
    populateProjectSelects();
    renderAll();
    if (p.reason === "channel_inbound" && lastMessageId() !== lastBefore) {
      const name = INBOUND_CHANNEL_NAME[p.channel] || "外部通道";
      showToast("已实时同步来自" + name + "的新消息与处理结果", 2800);
    } else if (p.reason === "reminder_fired" || p.reason === "proactive_scan") {
      showToast("主动巡检与提醒已更新", 2400);
    }
  } catch (e) {
    // A background refresh keeps what the page holds.
  }
}

// ---------------------------------------------------------------------------
// Live progress of a running assistant request
// ---------------------------------------------------------------------------

function liveElapsedText() {
  const lp = state.liveProgress;
  if (!lp) return "0s";
  return Math.max(0, Math.floor((Date.now() - lp.startedAt) / 1000)) + "s";
}

function setLiveProgress(text, channel, phase) {
  const prev = state.liveProgress;
  const rec = {
    text: prev ? prev.text : "",
    preview: prev ? prev.preview : "",
    channel: channel || (prev ? prev.channel : ""),
    startedAt: prev ? prev.startedAt : Date.now(),
  };
  if (phase === "delta") {
    rec.preview = String(text == null ? "" : text);
    rec.text = "正在输出回复…";
  } else {
    rec.text = String(text == null ? "" : text);
  }
  state.liveProgress = rec;
  const textEl = byId("live-progress-text");
  const previewEl = byId("live-progress-preview");
  if (textEl && previewEl) {
    textEl.textContent = rec.text;
    previewEl.innerHTML = renderMarkdownHtml(rec.preview);
    previewEl.classList.toggle("hidden", !rec.preview);
    const row = textEl.closest(".live-progress");
    const channelEl = row && row.querySelector(".live-channel");
    if (channelEl) channelEl.textContent = LIVE_CHANNEL_LABEL[rec.channel] || "实时处理中";
    const feed = byId("chat-feed");
    if (feed) feed.scrollTop = feed.scrollHeight;
  } else {
    renderChatFeed();
  }
  if (!state.liveProgressTimer) {
    state.liveProgressTimer = setInterval(() => {
      if (!state.liveProgress) {
        clearInterval(state.liveProgressTimer);
        state.liveProgressTimer = null;
        return;
      }
      setText("live-progress-elapsed", liveElapsedText());
    }, 1000);
  }
}

function clearLiveProgress() {
  state.liveProgress = null;
  if (state.liveProgressTimer) {
    clearInterval(state.liveProgressTimer);
    state.liveProgressTimer = null;
  }
  renderChatFeed();
}

function showModal(id) {
  const backdrop = byId(id + "-backdrop");
  const modal = byId(id);
  if (backdrop) backdrop.classList.remove("hidden");
  if (modal) modal.classList.remove("hidden");
}

function closeModal(id) {
  const backdrop = byId(id + "-backdrop");
  const modal = byId(id);
  if (backdrop) backdrop.classList.add("hidden");
  if (modal) modal.classList.add("hidden");
}

function toggleDrawerVoice() {
  toggleVoiceFor("drawer");
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

// The pages' parts come after this one in the same script; starting once
// the whole script has run means every page's tables are defined by then.
queueMicrotask(() => {
  bindDocumentListeners();
  bootstrap();
});
