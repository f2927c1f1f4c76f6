// The guided set-up of the built-in Feishu/Lark app ("feishu-mcp") in the
// apps page's editor tab: which app credentials and guard to use, the
// browser sign-in started from the page (its progress polled), and saving
// with a connection probe. The choices live in state.feishuMcp.

const FEISHU_SIGNIN_POLL_MS = 1500;
const FEISHU_DEFAULT_PORT = 3000;
const FEISHU_SUGGESTED_SCOPES = [
  "offline_access",
  "calendar:calendar:readonly",
  "calendar:calendar.event:read",
  "docx:document:readonly",
  "wiki:wiki:readonly",
  "bitable:app:readonly",
];

// Counts polls, so that an answer of a poll stopped meanwhile is dropped.
let feishuSignInPollGeneration = 0;

function feishuMCPStatus() {
  return state.feishuMcp.status || {};
}

function feishuSignInRunning() {
  return !!feishuMCPStatus().oauthRunning;
}

// Reusing the channel's app is only possible while the channel has one.
function feishuReusesChannel() {
  return !!(state.feishuMcp.reuseChannelCreds && feishuMCPStatus().hasChannelCreds);
}

function clampFeishuPort(value) {
  const port = parseInt(String(value), 10);
  if (isNaN(port)) return FEISHU_DEFAULT_PORT;
  return Math.max(1024, Math.min(65535, port));
}

// The callback port every request names; the field shows it afterwards.
function feishuMCPPort() {
  const f = state.feishuMcp;
  f.port = clampFeishuPort(f.port);
  return f.port;
}

function feishuCallbackURL() {
  return "http://localhost:" + clampFeishuPort(state.feishuMcp.port) + "/callback";
}

// Leaving the port field settles its value. The field and the callback
// address change in place: a redraw here would swallow the click that made
// the field lose focus (the sign-in button, say).
function commitFeishuPort() {
  const port = feishuMCPPort();
  const field = byId("fmcp-port");
  if (field) field.value = String(port);
  const shown = document.querySelector(".feishu-callback");
  if (shown) shown.textContent = feishuCallbackURL();
}

function feishuMCPRequest() {
  const f = state.feishuMcp;
  return {
    reuseChannelCreds: feishuReusesChannel(),
    appId: trimText(f.appId),
    appSecret: trimText(f.appSecret),
    domain: f.domain || "feishu",
    permission: f.permission || "read_only",
    port: feishuMCPPort(),
  };
}

function feishuWizardShown() {
  const app = state.editingApp;
  return (
    state.currentPage === "apps" &&
    state.appsTab === "editor" &&
    !!app &&
    app.id === FEISHU_APP_ID &&
    !state.feishuMcp.manualMode
  );
}

function redrawFeishuWizardIfShown() {
  if (feishuWizardShown()) renderMainStage();
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

async function loadFeishuMCPOAuthStatus(syncForm) {
  const f = state.feishuMcp;
  f.loading = true;
  try {
    const st = await api("/api/apps/feishu-oauth/status");
    f.status = isObject(st) ? st : null;
    f.loaded = true;
    const s = f.status || {};
    if (syncForm) {
      if (s.mcpConfigured) {
        f.reuseChannelCreds = !!s.mcpUsesChannel;
        f.domain = s.mcpDomain || s.channelDomain || "feishu";
        f.useOAuth = s.mcpUseOAuth !== false;
        f.permission = s.mcpPermission || "read_only";
      } else {
        f.reuseChannelCreds = !!s.hasChannelCreds;
        f.domain = s.channelDomain || "feishu";
        f.useOAuth = true;
        f.permission = "read_only";
      }
      f.port = Number(s.port) || FEISHU_DEFAULT_PORT;
      f.appId = "";
      f.appSecret = "";
    }
    if (s.oauthRunning) startFeishuMCPOAuthPoll(false);
  } catch (e) {
    showToast("读取飞书授权状态失败：" + errText(e), 3600);
  } finally {
    f.loading = false;
  }
  redrawFeishuWizardIfShown();
}

function stopFeishuMCPOAuthPoll() {
  feishuSignInPollGeneration++;
  const f = state.feishuMcp;
  if (f.pollTimer) {
    clearInterval(f.pollTimer);
    f.pollTimer = null;
  }
}

// afterSignIn: the poll follows a sign-in just asked for, which counts as
// running even when it ended before its first status arrived.
function startFeishuMCPOAuthPoll(afterSignIn) {
  stopFeishuMCPOAuthPoll();
  const f = state.feishuMcp;
  const generation = feishuSignInPollGeneration;
  let wasRunning = !!afterSignIn || feishuSignInRunning();
  let asking = false;
  f.pollTimer = setInterval(async () => {
    if (asking) return;
    asking = true;
    let st = null;
    try {
      st = await api("/api/apps/feishu-oauth/status");
    } catch (e) {
      // A lost poll is asked again at the next tick.
      st = null;
    } finally {
      asking = false;
    }
    if (!isObject(st) || generation !== feishuSignInPollGeneration) return;
    f.status = st;
    if (wasRunning && !st.oauthRunning) {
      stopFeishuMCPOAuthPoll();
      if (st.oauthStatus === "authorized") {
        try {
          takeMCPApps(await api("/api/mcp-apps"));
        } catch (e) {
          // The list stays as it was; the next change brings it.
        }
        showToast("飞书用户态授权完成！已自动连接并同步工具清单", 4200);
      } else if (trimText(st.lastError)) {
        showToast(trimText(st.lastError), 5200);
      }
      redrawAppsIfShown();
      return;
    }
    wasRunning = wasRunning || !!st.oauthRunning;
    redrawFeishuWizardIfShown();
  }, FEISHU_SIGNIN_POLL_MS);
}

async function startFeishuMCPOAuthLogin() {
  const f = state.feishuMcp;
  if (f.busy) return;
  f.busy = true;
  redrawFeishuWizardIfShown();
  try {
    const data = await api("/api/apps/feishu-oauth/login", { method: "POST", body: JSON.stringify(feishuMCPRequest()) });
    if (isObject(data.oauth)) f.status = data.oauth;
    startFeishuMCPOAuthPoll(true);
    showToast("已拉起本地飞书 OAuth 授权，请在浏览器窗口中点击「同意授权」", 4200);
  } catch (e) {
    showToast(errText(e), 4800);
  } finally {
    f.busy = false;
    redrawFeishuWizardIfShown();
  }
}

async function cancelFeishuMCPOAuth() {
  stopFeishuMCPOAuthPoll();
  try {
    const data = await api("/api/apps/feishu-oauth/cancel", { method: "POST" });
    if (isObject(data.oauth)) state.feishuMcp.status = data.oauth;
    showToast("已取消本次飞书授权等待");
  } catch (e) {
    showToast(errText(e));
  }
  redrawFeishuWizardIfShown();
}

async function logoutFeishuMCPOAuth() {
  const f = state.feishuMcp;
  if (f.busy) return;
  if (!window.confirm("确定清除本机缓存的飞书用户登录态吗？（清除后可重新发起授权以获取最新权限）")) return;
  f.busy = true;
  redrawFeishuWizardIfShown();
  try {
    const data = await api("/api/apps/feishu-oauth/logout", { method: "POST" });
    if (isObject(data.oauth)) f.status = data.oauth;
    showToast("已清除飞书用户登录态，可随时重新授权");
  } catch (e) {
    showToast(errText(e), 4200);
  } finally {
    f.busy = false;
    redrawFeishuWizardIfShown();
  }
}

async function saveFeishuMCPSetup() {
  const f = state.feishuMcp;
  if (f.busy) return;
  f.busy = true;
  redrawFeishuWizardIfShown();
  const body = Object.assign(feishuMCPRequest(), { useOAuth: !!f.useOAuth, enabled: true, autoProbe: true });
  try {
    const data = await api("/api/apps/feishu-oauth/setup", { method: "POST", body: JSON.stringify(body) });
    takeMCPApps(data);
    if (isObject(data.oauth)) f.status = data.oauth;
    f.appId = "";
    f.appSecret = "";
    const probe = isObject(data.probe) ? data.probe : null;
    f.busy = false;
    state.editingApp = null;
    setAppsTab("connected");
    if (probe && probe.ok) {
      showToast("已连接「飞书日历与云文档」，发现 " + list(probe.tools).length + " 个 MCP 工具", 4200);
    } else if (probe) {
      showToast("配置已保存，但连通探测提示：" + (trimText(probe.error) || "未知错误"), 5500);
    } else {
      showToast("已保存飞书日历与云文档配置并同步至 agy");
    }
  } catch (e) {
    showToast(errText(e), 4800);
  } finally {
    f.busy = false;
    redrawFeishuWizardIfShown();
  }
}

async function copyFeishuCallbackURL() {
  const url = feishuCallbackURL();
  if (await cfgCopy(url)) showToast("已复制回调地址：" + url);
  else showToast("请手动复制：" + url);
}

// ---------------------------------------------------------------------------
// Choices
// ---------------------------------------------------------------------------

function setFeishuMcpChoice(key, value) {
  const f = state.feishuMcp;
  if (key === "reuseChannelCreds") f.reuseChannelCreds = value === "reuse";
  else if (key === "useOAuth") f.useOAuth = value === "oauth";
  else if (key === "permission") f.permission = value === "read_write" ? "read_write" : "read_only";
  else if (key === "domain") f.domain = value === "lark" ? "lark" : "feishu";
  redrawFeishuWizardIfShown();
}

// Typing keeps the value without a redraw; the port is read when it is used.
function typeFeishuMcpField(key, value) {
  const f = state.feishuMcp;
  if (key === "port") {
    const port = parseInt(String(value), 10);
    f.port = isNaN(port) ? FEISHU_DEFAULT_PORT : port;
  } else if (key === "appId" || key === "appSecret") {
    f[key] = String(value == null ? "" : value);
  }
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function feishuWizardSelect(id, key, pairs, value, disabled) {
  return (
    '<select id="' +
    id +
    '" onchange="setFeishuMcpChoice(' +
    jsArg(key) +
    ', this.value)"' +
    (disabled ? " disabled" : "") +
    ">" +
    cfgOptions(pairs, value) +
    "</select>"
  );
}

function renderNpxWarning(what) {
  return (
    '<div class="cfg-alert warn npx-warning" role="alert"><strong>未检测到 Node.js / npx 环境</strong><p>' +
    esc(what + "需要本机的 Node.js（npx）来启动官方 MCP 服务；请先安装 Node.js，再回到这里继续。") +
    "</p></div>"
  );
}

function renderFeishuMCPWizard() {
  const f = state.feishuMcp;
  const st = feishuMCPStatus();
  const noNpx = f.loaded && st.npxAvailable === false;
  const reuse = feishuReusesChannel();
  const running = feishuSignInRunning();
  const authorized = !!st.authorized || st.oauthStatus === "authorized";
  const channelMasked = trimText(st.channelAppIdMasked);

  const sources = [];
  if (st.hasChannelCreds) sources.push(["reuse", "直接复用本机飞书通道应用（" + channelMasked + " · 推荐免手填）"]);
  sources.push(["custom", "手动填写独立的飞书应用 App ID / Secret"]);
  let step1 =
    '<div class="wizard-step"><div class="wizard-step-head"><h3 class="wizard-step-title">1. 选择飞书应用凭据与权限护栏</h3>' +
    (st.hasChannelCreds ? cfgTag("已检测到本机飞书通道：" + channelMasked, "ok") : cfgTag("本机飞书通道未配置", "")) +
    '</div><div class="form-grid">' +
    cfgField("应用凭据来源", feishuWizardSelect("fmcp-source", "reuseChannelCreds", sources, reuse ? "reuse" : "custom")) +
    cfgField(
      "授权身份模式",
      feishuWizardSelect(
        "fmcp-identity",
        "useOAuth",
        [
          ["oauth", "用户身份 OAuth（推荐 · 可读本人主日历与个人云文档）"],
          ["tenant", "应用身份（免登录 · 仅读机器人日历与手动共享文档）"],
        ],
        f.useOAuth ? "oauth" : "tenant"
      )
    ) +
    cfgField(
      "助理调用权限护栏",
      feishuWizardSelect(
        "fmcp-permission",
        "permission",
        [
          ["read_only", "仅只读查询（推荐 · 写日程/文档需人工确认）"],
          ["read_write", "允许查询与写入提案"],
        ],
        f.permission === "read_write" ? "read_write" : "read_only"
      )
    ) +
    cfgField(
      "飞书版本",
      feishuWizardSelect(
        "fmcp-domain",
        "domain",
        [
          ["feishu", "国内版飞书（" + FEISHU_OPEN_HOSTS.feishu + "）"],
          ["lark", "国际版 Lark（" + FEISHU_OPEN_HOSTS.lark + "）"],
        ],
        f.domain === "lark" ? "lark" : "feishu",
        reuse
      )
    ) +
    "</div>";
  if (reuse) {
    step1 +=
      '<p class="cfg-hint">' +
      esc("将直接复用本机已连接的飞书应用（" + channelMasked + "），Secret 由后端本地安全读取，无需重复复制。") +
      "</p>";
  } else {
    const savedId = st.mcpConfigured && !st.mcpUsesChannel ? trimText(st.mcpAppIdMasked) : "";
    step1 +=
      '<div class="form-grid">' +
      cfgField(
        "飞书 App ID" + (savedId ? "（当前：" + savedId + "，留空保持不变）" : " *"),
        '<input id="fmcp-app-id" type="text" autocomplete="off" spellcheck="false" placeholder="例如 cli_a1b2c3d4e5f6" ' +
          'oninput="typeFeishuMcpField(\'appId\', this.value)" value="' +
          esc(f.appId) +
          '">'
      ) +
      cfgField(
        "飞书 App Secret" + (st.mcpConfigured ? "（已脱敏保存，留空保持不变）" : " *"),
        cfgSecretInput("fmcp-app-secret", "输入 App Secret，仅存于本机", "oninput=\"typeFeishuMcpField('appSecret', this.value)\"")
      ) +
      "</div>";
  }
  step1 += "</div>";

  let step2 = "";
  if (f.useOAuth) {
    let box;
    if (running) {
      box =
        "<p>" +
        esc(
          st.oauthStatus === "waiting_browser"
            ? "已启动本地回调服务，请在自动弹出的飞书浏览器页面中点击「同意授权」..."
            : "正在准备飞书 OAuth 授权环境（首次拉取官方包可能需要 5–15 秒）..."
        ) +
        '</p><div class="field-actions">' +
        (trimText(st.authUrl)
          ? '<a class="btn btn-sm" href="' +
            esc(trimText(st.authUrl)) +
            '" target="_blank" rel="noopener noreferrer">手动打开飞书授权页</a>'
          : "") +
        '<button type="button" class="btn btn-sm" onclick="cancelFeishuMCPOAuth()">取消等待</button></div>';
    } else {
      const signInDisabled = f.busy || noNpx ? " disabled" : "";
      box =
        "<p>" +
        esc(
          authorized
            ? "本机已缓存飞书用户登录态（应用 " +
                (trimText(st.authorizedAppId) || channelMasked) +
                (st.authorizedAt ? " · 授权于 " + fmtTime(st.authorizedAt) : "") +
                "），Token 到期会自动刷新。"
            : "点击下方按钮后，Orvi 会在后台临时起本地回调并自动拉起浏览器；你只需在飞书页面点一次「同意授权」，令牌即安全缓存在本机，后续免重复登录。"
        ) +
        "</p>" +
        (st.oauthStatus === "error" && trimText(st.lastError)
          ? '<div class="cfg-alert bad feishu-signin-error">' + esc(trimText(st.lastError)) + "</div>"
          : "") +
        '<div class="field-actions"><button type="button" class="btn btn-sm btn-primary feishu-signin" onclick="startFeishuMCPOAuthLogin()"' +
        signInDisabled +
        ">" +
        (authorized ? "重新在浏览器授权登录飞书" : "在浏览器中授权登录飞书") +
        "</button>" +
        (authorized
          ? '<button type="button" class="btn btn-sm cfg-danger" onclick="logoutFeishuMCPOAuth()"' +
            (f.busy ? " disabled" : "") +
            ">清除本机登录态</button>"
          : "") +
        "</div>";
    }
    let tag = cfgTag("待授权登录", "");
    if (running) tag = cfgTag("等待浏览器确认中...", "busy");
    else if (authorized) tag = cfgTag("已完成用户授权", "ok");
    step2 =
      '<div class="wizard-step"><div class="wizard-step-head"><h3 class="wizard-step-title">2. 在页面一键发起浏览器授权（零命令行）</h3>' +
      tag +
      "</div><p class=\"cfg-hint\">请先在飞书开放平台该应用的「安全设置」中把下方本机回调地址添加为重定向 URL，并开通、发布下列读取权限。</p>" +
      '<ul class="cfg-lines">' +
      '<li><span class="cfg-line-label">重定向 URL：</span><code class="cfg-line-value feishu-callback">' +
      esc(feishuCallbackURL()) +
      '</code><button type="button" class="btn btn-sm" onclick="copyFeishuCallbackURL()">复制地址</button></li></ul>' +
      '<label class="field feishu-port"><span class="field-label">回调端口：</span>' +
      '<input id="fmcp-port" type="number" min="1024" max="65535" value="' +
      num(f.port) +
      '" oninput="typeFeishuMcpField(\'port\', this.value)" onchange="commitFeishuPort()"></label>' +
      '<p class="cfg-hint">建议开通权限（支持下方 JSON 一键批量导入）：' +
      FEISHU_SUGGESTED_SCOPES.map((s) => "<code>" + esc(s) + "</code>").join(" ") +
      "</p>" +
      renderFeishuPermissionsBlock() +
      '<div class="wizard-signin">' +
      box +
      "</div></div>";
  }

  return (
    '<section class="panel cfg-section app-wizard feishu-wizard" data-form="feishu-wizard">' +
    '<div class="cfg-section-head"><h2 class="cfg-section-title">飞书日历与云文档 · 可视化一键接入向导</h2>' +
    '<div class="field-actions"><button type="button" class="btn btn-ghost btn-sm" onclick="setAppManualMode(\'feishu-mcp\', true)">切换高级手动模式</button>' +
    '<button type="button" class="btn btn-ghost btn-sm" onclick="setAppsTab(\'catalog\')">返回模板</button></div></div>' +
    (noNpx ? renderNpxWarning("飞书官方 MCP ") : "") +
    step1 +
    step2 +
    '<div class="field-actions cfg-form-foot">' +
    '<button type="button" class="btn" onclick="setAppsTab(\'connected\')">取消</button>' +
    '<button type="button" class="btn btn-primary feishu-save" onclick="saveFeishuMCPSetup()"' +
    (f.busy ? " disabled" : "") +
    ">" +
    (f.busy ? "正在保存并测试连通..." : "保存配置并测试连通") +
    "</button></div></section>"
  );
}
