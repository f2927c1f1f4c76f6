// The apps page: the connected MCP apps with their probe results and tools,
// the catalog of templates, and the generic editor for HTTP and local-command
// apps. The built-in "feishu-mcp" and "email-mcp" open their guided set-ups
// (app_wizards_*.js) in the editor tab instead. Every change answers with the
// fresh app list, whose keys the service has hidden.

const FEISHU_APP_ID = "feishu-mcp";
const EMAIL_APP_ID = "email-mcp";

const MCP_APP_TEMPLATES = [
  {
    id: FEISHU_APP_ID,
    name: "飞书日历与云文档（官方 MCP）",
    transport: "stdio",
    command: "npx",
    args: [
      "-y",
      "@larksuiteoapi/lark-mcp",
      "mcp",
      "-a",
      "填入飞书AppID",
      "-s",
      "填入飞书AppSecret",
      "-t",
      "preset.default,preset.calendar.default",
      "--oauth",
    ],
    description:
      "支持网页一键复用飞书通道凭据与浏览器 OAuth 登录，读取个人飞书主日历、忙闲状态、云文档与多维表格；默认只读保护。",
  },
  {
    id: EMAIL_APP_ID,
    name: "企业 / 个人邮箱（IMAP / SMTP）",
    transport: "stdio",
    command: "npx",
    args: ["-y", "imap-mcp-server"],
    description:
      "支持网页可视化配置飞书邮箱、QQ、163、企业微信、Gmail 等多账户（本机 AES-256 加密存储、密码不进对话记录），默认底层只读保护。",
  },
  {
    id: "ssh-mcp",
    name: "SSH 远程服务器巡检",
    transport: "stdio",
    command: "npx",
    args: ["-y", "ssh-mcp", "--host=127.0.0.1", "--user=root"],
    description: "连接指定 SSH 主机查看服务状态、磁盘水位与日志排查；默认只读，变更命令强制二次确认。",
  },
  {
    id: "umami",
    name: "Umami 网站统计（官方 MCP）",
    transport: "http",
    url: "https://analytics.example.com/mcp",
    keyPlaceholder: "填入 Umami API Key（自建或 Umami Cloud）",
    description:
      "支持自建 Umami（需设置 MCP_ENABLED=1，地址为站点地址加 /mcp）与 Umami Cloud；只读查询网站流量、实时访客、自定义事件与留存漏斗。",
  },
  {
    id: "github",
    name: "GitHub 研发协作",
    transport: "http",
    url: "https://api.githubcopilot.com/mcp/",
    keyPlaceholder: "填入 GitHub Personal Access Token",
    description: "读取代码仓 Issue、PR、Commit 与 Release 状态。",
  },
  {
    id: "notion",
    name: "Notion 知识库",
    transport: "http",
    url: "https://mcp.notion.com/mcp",
    keyPlaceholder: "填入 Notion Integration Token",
    description: "检索与读取 Notion 页面、数据库和团队文档。",
  },
  {
    id: "custom-http",
    name: "自定义远程 HTTP MCP",
    transport: "http",
    url: "",
    keyPlaceholder: "填入 API Key / Bearer Token",
    description: "连接任意符合 MCP Streamable HTTP 协议的内部系统或第三方 SaaS。",
  },
  {
    id: "custom-stdio",
    name: "自定义本地 Stdio MCP",
    transport: "stdio",
    command: "npx",
    args: ["-y", "@modelcontextprotocol/server-filesystem"],
    description: "挂载本机命令行 MCP Server（如 npx / uvx / 本地二进制工具）。",
  },
];

function findMCPApp(id) {
  return list(state.mcpApps).find((a) => a.id === id) || null;
}

function isGuidedApp(app) {
  if (!app) return false;
  if (app.id === FEISHU_APP_ID) return !state.feishuMcp.manualMode;
  if (app.id === EMAIL_APP_ID) return !state.emailMcp.manualMode;
  return false;
}

function takeMCPApps(data) {
  if (Array.isArray(data.mcpApps)) {
    state.mcpApps = data.mcpApps;
    renderSidebar();
  }
}

function redrawAppsIfShown() {
  if (state.currentPage === "apps") renderMainStage();
}

// ---------------------------------------------------------------------------
// Tabs and opening the editor
// ---------------------------------------------------------------------------

function setAppsTab(tab) {
  state.appsTab = tab === "catalog" || tab === "editor" ? tab : "connected";
  if (state.appsTab !== "editor") stopFeishuMCPOAuthPoll();
  syncURL(false);
  renderMainStage();
}

function blankHTTPApp() {
  return editorRecordFromTemplate(MCP_APP_TEMPLATES.find((t) => t.id === "custom-http"));
}

// Each opening of the editor is a form of its own, so that nothing typed
// for one record is kept for the next (cfgDraw).
let appEditorOpenings = 0;

function nextAppFormKey() {
  appEditorOpenings++;
  return "app-editor-" + appEditorOpenings;
}

function editorRecordFromTemplate(t) {
  const custom = t.id.startsWith("custom-");
  return {
    formKey: nextAppFormKey(),
    id: custom ? "" : t.id,
    name: custom ? "" : t.name,
    description: t.description || "",
    transport: t.transport || "http",
    url: t.url || "",
    authType: "bearer",
    authHeader: "Authorization",
    apiKey: "",
    apiKeySet: false,
    command: t.command || "",
    args: list(t.args).slice(),
    permission: "read_only",
    enabled: true,
    keyPlaceholder: t.keyPlaceholder || "",
  };
}

// The built-in apps open their guided set-up, with a fresh status.
function chooseGuidedMode(id) {
  if (id === FEISHU_APP_ID) {
    state.feishuMcp.manualMode = false;
    loadFeishuMCPOAuthStatus(true);
  } else if (id === EMAIL_APP_ID) {
    state.emailMcp.manualMode = false;
    loadEmailMCPStatus();
  }
}

function editMCPApp(id) {
  const app = findMCPApp(id);
  if (!app) return;
  state.editingApp = Object.assign({}, app, {
    args: list(app.args).slice(),
    apiKey: "",
    keyPlaceholder: "",
    formKey: nextAppFormKey(),
  });
  chooseGuidedMode(app.id);
  setAppsTab("editor");
}

function openMCPTemplate(id) {
  if (findMCPApp(id)) {
    editMCPApp(id);
    return;
  }
  const t = MCP_APP_TEMPLATES.find((x) => x.id === id);
  state.editingApp = t ? editorRecordFromTemplate(t) : blankHTTPApp();
  if (t) chooseGuidedMode(t.id);
  setAppsTab("editor");
}

function openNewMCPApp() {
  openMCPTemplate("custom-http");
}

// From a guided set-up to the generic editor on the same record, and back.
function setAppManualMode(id, manual) {
  if (id === FEISHU_APP_ID) {
    state.feishuMcp.manualMode = manual;
    if (manual) stopFeishuMCPOAuthPoll();
    else loadFeishuMCPOAuthStatus(false);
  } else if (id === EMAIL_APP_ID) {
    state.emailMcp.manualMode = manual;
    if (!manual) loadEmailMCPStatus();
  }
  renderMainStage();
}

// ---------------------------------------------------------------------------
// Card operations
// ---------------------------------------------------------------------------

async function testMCPApp(id) {
  if (state.appsBusyId) return;
  state.appsBusyId = id;
  redrawAppsIfShown();
  try {
    const data = await api("/api/mcp-apps/" + encodeURIComponent(id) + "/test", { method: "POST" });
    takeMCPApps(data);
    const probe = isObject(data.probe) ? data.probe : {};
    if (probe.ok) {
      showToast(
        "连通正常（" + (trimText(probe.serverInfo) || id) + " · 发现 " + list(probe.tools).length + " 个工具）",
        3600
      );
    } else {
      showToast("连通失败：" + (trimText(probe.error) || "未知错误"), 4800);
    }
  } catch (e) {
    showToast(errText(e), 4200);
  } finally {
    state.appsBusyId = "";
    redrawAppsIfShown();
  }
}

async function toggleMCPApp(id) {
  const app = findMCPApp(id);
  if (!app) return;
  const enabled = !app.enabled;
  try {
    const data = await api("/api/mcp-apps/" + encodeURIComponent(id) + "/toggle", {
      method: "PATCH",
      body: JSON.stringify({ enabled }),
    });
    takeMCPApps(data);
    showToast(enabled ? "已启用该应用连接并同步 agy" : "已暂停该应用连接");
  } catch (e) {
    showToast(errText(e));
  }
  redrawAppsIfShown();
}

async function removeMCPApp(id) {
  const app = findMCPApp(id);
  const name = (app && trimText(app.name)) || id;
  if (!window.confirm("确定移除应用连接「" + name + "」吗？（同时从本机 agy MCP 配置中解除）")) return;
  try {
    const data = await api("/api/mcp-apps/" + encodeURIComponent(id), { method: "DELETE" });
    takeMCPApps(data);
    showToast("已移除应用连接「" + name + "」");
  } catch (e) {
    showToast(errText(e));
  }
  redrawAppsIfShown();
}

// ---------------------------------------------------------------------------
// Saving the generic editor
// ---------------------------------------------------------------------------

function parseAppArgs(text) {
  return String(text == null ? "" : text)
    .split(/\s+/)
    .filter(Boolean);
}

// One KEY=VALUE per line, split at the first "="; lines without a key are left out.
function parseAppEnv(text) {
  const env = {};
  for (const line of String(text == null ? "" : text).split(/\r?\n/)) {
    const at = line.indexOf("=");
    if (at < 0) continue;
    const key = line.slice(0, at).trim();
    if (!key) continue;
    env[key] = line.slice(at + 1).trim();
  }
  return env;
}

let appSaveRunning = false;

async function saveMCPAppForm() {
  if (appSaveRunning) return;
  const transport = cfgValue("app-transport") === "stdio" ? "stdio" : "http";
  const body = {
    id: trimText(cfgValue("app-id")),
    name: trimText(cfgValue("app-name")),
    description: trimText(cfgValue("app-desc")),
    transport,
    url: trimText(cfgValue("app-url")),
    authType: cfgValue("app-auth-type") || "bearer",
    authHeader: trimText(cfgValue("app-auth-header")) || "Authorization",
    apiKey: trimText(cfgValue("app-api-key")),
    command: trimText(cfgValue("app-command")),
    args: parseAppArgs(cfgValue("app-args")),
    env: parseAppEnv(cfgValue("app-env")),
    permission: cfgValue("app-permission") === "read_write" ? "read_write" : "read_only",
    enabled: cfgValue("app-enabled") !== "false",
    autoProbe: transport === "http",
  };
  appSaveRunning = true;
  const btn = byId("app-save-btn");
  if (btn) {
    btn.disabled = true;
    btn.textContent = "正在保存并测试连通...";
  }
  try {
    const data = await api("/api/mcp-apps", { method: "POST", body: JSON.stringify(body) });
    takeMCPApps(data);
    const name = trimText((data.app || {}).name) || body.name || body.id;
    const probe = isObject(data.probe) ? data.probe : null;
    state.editingApp = null;
    appSaveRunning = false;
    setAppsTab("connected");
    if (probe && probe.ok) showToast("已连接「" + name + "」，发现 " + list(probe.tools).length + " 个 MCP 工具", 3800);
    else if (probe) showToast("配置已保存，但连通测试失败：" + (trimText(probe.error) || "未知错误"), 5000);
    else showToast("已保存并同步「" + name + "」至 agy MCP");
  } catch (e) {
    showToast(errText(e), 4500);
  } finally {
    appSaveRunning = false;
    const again = byId("app-save-btn");
    if (again) {
      again.disabled = false;
      again.textContent = "保存并测试连通";
    }
  }
}

// Shows the fields of the chosen transport without a redraw.
function changeAppTransport() {
  const stdio = cfgValue("app-transport") === "stdio";
  const http = byId("app-http-group");
  const cmd = byId("app-stdio-group");
  if (http) http.classList.toggle("hidden", stdio);
  if (cmd) cmd.classList.toggle("hidden", !stdio);
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function renderAppsPage(stage) {
  const apps = list(state.mcpApps);
  const enabled = apps.filter((a) => a.enabled).length;
  const bot = getBotIdentity().botName;
  const banner = cfgBanner({
    icon: "ico-plug",
    title: "外部应用连接（MCP Connectors）",
    tag: cfgTag(enabled + " 个已启用", enabled ? "ok" : ""),
    subHtml:
      "配置第三方 MCP 服务地址与 Key，自动同步给本机 <code>agy</code>，让 " +
      esc(bot) +
      " 在网页、微信与飞书里直接调用外部业务数据。",
    actions:
      '<button type="button" class="btn btn-primary btn-sm" onclick="openNewMCPApp()">' +
      cfgIcon("ico-plus") +
      "新增应用连接</button>",
  });
  const rail =
    '<nav class="cfg-rail" aria-label="应用管理"><div class="cfg-rail-head">应用管理</div>' +
    appsRailItem("connected", "已连接应用", "setAppsTab('connected')", apps.length) +
    appsRailItem("catalog", "应用市场 / 模板", "setAppsTab('catalog')") +
    appsRailItem("editor", "添加 / 编辑连接", "openNewMCPApp()") +
    "</nav>";
  let content;
  if (state.appsTab === "catalog") content = renderAppsCatalog();
  else if (state.appsTab === "editor") content = renderAppsEditor();
  else content = renderConnectedApps();
  cfgDraw(
    stage,
    '<div class="cfg-page apps-page">' +
      banner +
      '<div class="cfg-layout">' +
      rail +
      '<div class="cfg-content">' +
      content +
      "</div></div></div>"
  );
}

function appsRailItem(tab, label, onclick, badge) {
  const on = state.appsTab === tab;
  return (
    '<button type="button" class="cfg-rail-item' +
    (on ? " active" : "") +
    '" data-tab="' +
    esc(tab) +
    '"' +
    (on ? ' aria-current="page"' : "") +
    ' onclick="' +
    esc(onclick) +
    '"><span class="cfg-rail-label">' +
    esc(label) +
    "</span>" +
    (badge !== undefined ? '<span class="cfg-rail-badge">' + num(badge) + "</span>" : "") +
    "</button>"
  );
}

function appEditLabel(id) {
  if (id === FEISHU_APP_ID) return "授权与配置";
  if (id === EMAIL_APP_ID) return "邮箱账号管理";
  return "编辑";
}

function renderAppCard(app) {
  const stdio = app.transport === "stdio";
  let dot = "";
  if (app.enabled && app.lastStatus === "ok") dot = '<span class="cfg-dot ok" title="连通正常"></span>';
  else if (app.enabled && app.lastStatus === "error") dot = '<span class="cfg-dot bad" title="连通异常"></span>';
  const tools = list(app.tools);
  const lines = [];
  if (stdio) {
    lines.push(cfgLine("命令：", [trimText(app.command)].concat(list(app.args)).join(" ").trim()));
  } else {
    lines.push(cfgLine("端点：", trimText(app.url)));
    let key = "未配置";
    if (app.apiKeySet) key = "已安全保存于本机（脱敏）";
    else if (app.authType === "none") key = "无需鉴权";
    lines.push(cfgLine("密钥：", key));
  }
  if (app.lastCheckedAt) lines.push(cfgLine("上次检测：", fmtTime(app.lastCheckedAt)));
  const busy = state.appsBusyId === app.id;
  const toolList = tools.length
    ? '<ul class="app-tools">' +
      tools
        .map(
          (t) =>
            '<li><code class="app-tool-name">' +
            esc(t.name) +
            "</code>" +
            (t.description ? '<span class="app-tool-desc">' + esc(t.description) + "</span>" : "") +
            "</li>"
        )
        .join("") +
      "</ul>"
    : '<p class="cfg-hint">暂未拉取到工具列表，点击下方「测试连接」获取。</p>';
  return (
    '<article class="panel app-card' +
    (app.enabled ? "" : " paused") +
    '" data-app="' +
    esc(app.id) +
    '"><div class="app-card-head">' +
    dot +
    '<h2 class="app-card-name">' +
    esc(app.name || app.id) +
    '</h2><code class="app-card-id">' +
    esc(app.id) +
    '</code><span class="app-card-kind">' +
    (stdio ? "本地 Stdio" : "远程 HTTP MCP") +
    "</span>" +
    (app.serverInfo ? '<span class="app-card-server">' + esc(app.serverInfo) + "</span>" : "") +
    '<span class="app-card-tags">' +
    cfgTag(app.permission === "read_write" ? "允许读写" : "仅只读查询", app.permission === "read_write" ? "warn" : "") +
    cfgTag(app.enabled ? "已启用" : "已暂停", app.enabled ? "ok" : "") +
    "</span></div>" +
    (app.description ? '<p class="app-card-desc">' + esc(app.description) + "</p>" : "") +
    '<ul class="cfg-lines">' +
    lines.join("") +
    "</ul>" +
    (app.lastStatus === "error" && app.lastError
      ? '<div class="cfg-alert bad app-error">' + esc(app.lastError) + "</div>"
      : "") +
    (app.instructions
      ? '<div class="cfg-alert app-instructions"><strong>服务指引</strong><p>' + esc(app.instructions) + "</p></div>"
      : "") +
    '<details class="app-tools-box"><summary>' +
    esc("已发现工具清单（" + tools.length + " 个 MCP Tools）") +
    "</summary>" +
    toolList +
    '</details><div class="field-actions app-card-actions">' +
    '<button type="button" class="btn btn-sm app-test" onclick="testMCPApp(' +
    jsArg(app.id) +
    ')"' +
    (busy ? " disabled" : "") +
    ">" +
    (busy ? "检测中..." : "测试连接") +
    '</button><button type="button" class="btn btn-sm app-edit" onclick="editMCPApp(' +
    jsArg(app.id) +
    ')">' +
    appEditLabel(app.id) +
    '</button><button type="button" class="btn btn-sm app-toggle" onclick="toggleMCPApp(' +
    jsArg(app.id) +
    ')">' +
    (app.enabled ? "暂停" : "启用") +
    '</button><button type="button" class="btn btn-sm cfg-danger app-remove" onclick="removeMCPApp(' +
    jsArg(app.id) +
    ')">移除</button></div></article>'
  );
}

function renderConnectedApps() {
  const apps = list(state.mcpApps);
  if (!apps.length) {
    return (
      '<div class="empty-state apps-empty"><p>还没有连接任何外部应用。到「应用市场 / 模板」一键接入 GitHub、Notion 或自定义 MCP 服务。</p>' +
      '<button type="button" class="btn btn-primary btn-sm" onclick="setAppsTab(\'catalog\')">浏览应用模板</button></div>'
    );
  }
  return '<div class="app-cards">' + apps.map(renderAppCard).join("") + "</div>";
}

function renderAppsCatalog() {
  const cards = MCP_APP_TEMPLATES.map((t) => {
    const configured = !!findMCPApp(t.id);
    return (
      '<article class="panel cfg-card app-template" data-template="' +
      esc(t.id) +
      '"><div class="cfg-card-head"><h2 class="cfg-card-title">' +
      esc(t.name) +
      "</h2>" +
      (configured ? cfgTag("已配置", "ok") : cfgTag(t.transport === "stdio" ? "Stdio" : "HTTP MCP", "")) +
      '</div><p class="cfg-card-desc">' +
      esc(t.description) +
      "</p>" +
      (t.url ? '<code class="app-template-url">' + esc(t.url) + "</code>" : "") +
      '<div class="cfg-card-foot"><span class="cfg-hint">默认只读保护</span>' +
      '<button type="button" class="btn btn-sm' +
      (configured ? "" : " btn-primary") +
      '" onclick="openMCPTemplate(' +
      jsArg(t.id) +
      ')">' +
      (configured ? "修改配置" : "一键接入") +
      "</button></div></article>"
    );
  }).join("");
  return '<div class="cfg-cards app-templates">' + cards + "</div>";
}

function renderAppsEditor() {
  // Opened straight from the address: a blank HTTP app, kept across redraws.
  if (!state.editingApp) state.editingApp = blankHTTPApp();
  const app = state.editingApp;
  if (isGuidedApp(app)) return app.id === FEISHU_APP_ID ? renderFeishuMCPWizard() : renderEmailMCPWizard();
  const existing = !!(app.id && findMCPApp(app.id));
  const stdio = app.transport === "stdio";
  const links = [];
  if (app.id === FEISHU_APP_ID) {
    links.push(
      '<button type="button" class="btn btn-ghost btn-sm" onclick="setAppManualMode(\'feishu-mcp\', false)">返回飞书可视化向导</button>'
    );
  }
  if (app.id === EMAIL_APP_ID) {
    links.push(
      '<button type="button" class="btn btn-ghost btn-sm" onclick="setAppManualMode(\'email-mcp\', false)">返回邮箱可视化向导</button>'
    );
  }
  links.push('<button type="button" class="btn btn-ghost btn-sm" onclick="setAppsTab(\'catalog\')">从模板选择</button>');
  let keyPlaceholder = app.keyPlaceholder;
  if (!keyPlaceholder) keyPlaceholder = app.apiKeySet ? "留空保持已保存 Key" : "输入 API Key，仅存本机 SQLite 与 agy 配置";
  const input = (id, value, placeholder, attrs) =>
    '<input id="' +
    id +
    '" type="text" data-keep autocomplete="off" spellcheck="false" placeholder="' +
    esc(placeholder) +
    '" value="' +
    esc(value) +
    '"' +
    (attrs ? " " + attrs : "") +
    ">";
  return (
    '<section class="panel cfg-section app-editor" data-form="' +
    esc(app.formKey || "app-editor") +
    '"><div class="cfg-section-head"><h2 class="cfg-section-title">' +
    esc(existing ? "编辑应用连接 · " + (app.name || app.id) : "新增 MCP 应用连接") +
    '</h2><div class="field-actions">' +
    links.join("") +
    '</div></div><div class="form-grid">' +
    cfgField("应用名称 *", input("app-name", app.name, "例如：GitHub 研发协作", "required")) +
    cfgField(
      "应用标识 ID *（英文/数字，用于 agy mcp 注册）",
      input("app-id", app.id, "例如：github", existing ? "required readonly" : "required")
    ) +
    "</div>" +
    cfgField(
      "能力简介（会注入 AI Prompt，帮助判断何时调用该应用）",
      '<textarea id="app-desc" data-keep rows="2" placeholder="例如：查询仓库 Issue 与 PR 的状态">' +
        esc(app.description) +
        "</textarea>"
    ) +
    '<div class="form-grid">' +
    cfgField(
      "MCP 传输协议",
      '<select id="app-transport" data-keep onchange="changeAppTransport()">' +
        cfgOptions(
          [
            ["http", "远程 Streamable HTTP / SSE（推荐）"],
            ["stdio", "本地命令行 Stdio"],
          ],
          stdio ? "stdio" : "http"
        ) +
        "</select>"
    ) +
    cfgField(
      "助理调用权限护栏",
      '<select id="app-permission" data-keep>' +
        cfgOptions(
          [
            ["read_only", "仅只读查询（推荐 · 写操作需人工确认）"],
            ["read_write", "允许查询与写入提案"],
          ],
          app.permission === "read_write" ? "read_write" : "read_only"
        ) +
        "</select>"
    ) +
    "</div>" +
    '<div id="app-http-group" class="form-grid' +
    (stdio ? " hidden" : "") +
    '">' +
    cfgField("MCP Endpoint URL *", input("app-url", app.url, "例如：https://mcp.example.com/mcp")) +
    cfgField(
      "鉴权方式",
      '<select id="app-auth-type" data-keep>' +
        cfgOptions(
          [
            ["bearer", "Bearer Token（Authorization: Bearer ...）"],
            ["header", "自定义 Header（如 X-API-Key）"],
            ["none", "无需鉴权"],
          ],
          app.authType || "bearer"
        ) +
        "</select>"
    ) +
    cfgField("鉴权 Header 名", input("app-auth-header", app.authHeader || "Authorization", "Authorization / X-API-Key")) +
    cfgField(
      "API Key / Token" + (app.apiKeySet ? "（已安全保存，留空保持不变）" : ""),
      cfgSecretInput("app-api-key", keyPlaceholder)
    ) +
    "</div>" +
    '<div id="app-stdio-group" class="form-grid' +
    (stdio ? "" : " hidden") +
    '">' +
    cfgField("可执行命令 *", input("app-command", app.command, "例如：npx / uvx / /usr/local/bin/my-mcp")) +
    cfgField(
      "启动参数（空格分隔）",
      input("app-args", list(app.args).join(" "), "例如：-y @modelcontextprotocol/server-github")
    ) +
    cfgField(
      "环境变量（每行一个 KEY=VALUE，留空保留已保存配置）",
      '<textarea id="app-env" data-keep rows="3" spellcheck="false" autocomplete="off" placeholder="例如：GITHUB_TOKEN=ghp_xxx"></textarea>'
    ) +
    "</div>" +
    '<div class="form-grid">' +
    cfgField(
      "启用状态",
      '<select id="app-enabled" data-keep>' +
        cfgOptions(
          [
            ["true", "启用（同步给 agy 供对话实时调用）"],
            ["false", "暂存但先不启用"],
          ],
          app.enabled === false ? "false" : "true"
        ) +
        "</select>"
    ) +
    '</div><div class="field-actions cfg-form-foot">' +
    '<button type="button" class="btn" onclick="setAppsTab(\'connected\')">取消</button>' +
    '<button type="button" id="app-save-btn" class="btn btn-primary" onclick="saveMCPAppForm()"' +
    (appSaveRunning ? " disabled" : "") +
    ">" +
    (appSaveRunning ? "正在保存并测试连通..." : "保存并测试连通") +
    "</button></div></section>"
  );
}
