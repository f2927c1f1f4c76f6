// The guided set-up of the built-in e-mail app ("email-mcp") in the apps
// page's editor tab: the mail accounts the e-mail server keeps encrypted
// (listed, tested, removed), the form that adds one, and the guard of what
// the assistant may do with mail. The form lives in state.emailMcp.form; the
// password is sent as typed and emptied once it was sent.

const EMAIL_PROVIDER_PRESETS = [
  {
    id: "feishu",
    label: "飞书邮箱（推荐）",
    account: "飞书邮箱",
    host: "imap.feishu.cn",
    smtpHost: "smtp.feishu.cn",
    smtpPort: 465,
    hint: "飞书邮箱 → 右上角设置 → 第三方客户端登录 → 生成「专用密码」（勿填登录密码）",
  },
  {
    id: "qq",
    label: "QQ 邮箱",
    account: "QQ 邮箱",
    host: "imap.qq.com",
    smtpHost: "smtp.qq.com",
    smtpPort: 465,
    hint: "QQ 邮箱网页版 → 设置 → 账户 → 开启 IMAP/SMTP 服务 → 生成 16 位授权码",
  },
  {
    id: "exmail",
    label: "企业微信 / 腾讯企业邮",
    account: "腾讯企业邮",
    host: "imap.exmail.qq.com",
    smtpHost: "smtp.exmail.qq.com",
    smtpPort: 465,
    hint: "企业邮箱 → 设置 → 微信绑定 / 客户端设置 → 生成客户端专用密码",
  },
  {
    id: "163",
    label: "网易 163 邮箱",
    account: "网易 163 邮箱",
    host: "imap.163.com",
    smtpHost: "smtp.163.com",
    smtpPort: 465,
    hint: "163 邮箱 → 设置 → POP3/SMTP/IMAP → 开启 IMAP 并新增客户端授权密码",
  },
  {
    id: "aliyun",
    label: "阿里云企业邮箱",
    account: "阿里云企业邮",
    host: "imap.qiye.aliyun.com",
    smtpHost: "smtp.qiye.aliyun.com",
    smtpPort: 465,
    hint: "阿里企业邮箱 → 设置 → 账户与安全 → 开启三方客户端安全密码",
  },
  {
    id: "gmail",
    label: "Gmail",
    account: "Gmail",
    host: "imap.gmail.com",
    smtpHost: "smtp.gmail.com",
    smtpPort: 465,
    hint: "Google 账号 → 安全性 → 开启两步验证 → 生成「应用专用密码」",
  },
  {
    id: "outlook",
    label: "Outlook / Microsoft 365",
    account: "Outlook 邮箱",
    host: "outlook.office365.com",
    smtpHost: "smtp.office365.com",
    smtpPort: 587,
    hint: "Microsoft 账号 → 安全性 → 生成应用专用密码（如组织禁用了基本认证请用 OAuth）",
  },
  {
    id: "custom",
    label: "自定义 IMAP / SMTP 服务器",
    account: "自定义邮箱",
    host: "",
    smtpHost: "",
    smtpPort: 465,
    hint: "请填写你的邮件服务商提供的 IMAP/SMTP 主机、端口与客户端专用密码",
  },
];

function emailPreset(id) {
  return EMAIL_PROVIDER_PRESETS.find((p) => p.id === id) || EMAIL_PROVIDER_PRESETS[0];
}

function emailPort(value, fallback) {
  const port = parseInt(String(value), 10);
  return isNaN(port) ? fallback : port;
}

function emailWizardShown() {
  const app = state.editingApp;
  return (
    state.currentPage === "apps" &&
    state.appsTab === "editor" &&
    !!app &&
    app.id === EMAIL_APP_ID &&
    !state.emailMcp.manualMode
  );
}

function redrawEmailWizardIfShown() {
  if (emailWizardShown()) renderMainStage();
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

async function loadEmailMCPStatus() {
  const m = state.emailMcp;
  m.loading = true;
  redrawEmailWizardIfShown();
  try {
    const st = await api("/api/apps/email-mcp/status");
    m.status = isObject(st) ? st : null;
    m.accounts = list((m.status || {}).accounts);
    m.readOnly = (m.status || {}).readOnly !== false;
    m.permission = trimText((m.status || {}).permission) || (m.readOnly ? "read_only" : "read_write");
    m.loaded = true;
  } catch (e) {
    showToast("读取邮箱配置失败：" + errText(e), 3800);
  } finally {
    m.loading = false;
  }
  redrawEmailWizardIfShown();
}

async function addEmailMCPAccount() {
  const m = state.emailMcp;
  if (m.busy) return;
  const form = m.form;
  const password = cfgValue("email-password");
  form.password = password;
  const host = trimText(form.host);
  const user = trimText(form.user);
  if (!host || !user || !trimText(password)) {
    showToast("请填写完整的 IMAP 服务器地址、邮箱地址与专用密码 / 授权码", 4000);
    return;
  }
  const body = {
    name: trimText(form.name) || user,
    host,
    port: emailPort(form.port, 993),
    tls: form.tls !== false,
    user,
    email: user,
    password,
    smtpHost: trimText(form.smtpHost),
    smtpPort: emailPort(form.smtpPort, 465),
    readOnly: !!m.readOnly,
    permission: m.permission || (m.readOnly ? "read_only" : "read_write"),
  };
  m.busy = true;
  redrawEmailWizardIfShown();
  try {
    const data = await api("/api/apps/email-mcp/accounts", { method: "POST", body: JSON.stringify(body) });
    if (Array.isArray(data.accounts)) m.accounts = data.accounts;
    takeMCPApps(data);
    form.password = "";
    const field = byId("email-password");
    if (field) field.value = "";
    const message = trimText(data.message) || "邮箱已加密保存并测试完成";
    showToast(message, data.testOk === false ? 5500 : 4200);
  } catch (e) {
    showToast(errText(e), 5200);
  } finally {
    m.busy = false;
    redrawEmailWizardIfShown();
  }
}

async function testEmailMCPAccount(id) {
  const m = state.emailMcp;
  if (m.testingId) return;
  m.testingId = id;
  redrawEmailWizardIfShown();
  try {
    const data = await api("/api/apps/email-mcp/accounts/" + encodeURIComponent(id) + "/test", { method: "POST" });
    if (data.ok) showToast("IMAP 登录校验通过，收件箱连接正常！", 3800);
    else showToast("连接失败：" + (trimText(data.error) || "请检查专用密码或 IMAP 是否已开启"), 5200);
  } catch (e) {
    showToast(errText(e), 4500);
  } finally {
    m.testingId = "";
    redrawEmailWizardIfShown();
  }
}

async function removeEmailMCPAccount(id) {
  const m = state.emailMcp;
  if (m.busy) return;
  const account = list(m.accounts).find((a) => a.id === id) || {};
  const name = trimText(account.name) || id;
  if (!window.confirm("确定从本机移除邮箱账号「" + name + "」吗？")) return;
  m.busy = true;
  redrawEmailWizardIfShown();
  try {
    const data = await api("/api/apps/email-mcp/accounts/" + encodeURIComponent(id), { method: "DELETE" });
    m.accounts = list(data.accounts);
    showToast("已移除邮箱账号「" + name + "」");
  } catch (e) {
    showToast(errText(e));
  } finally {
    m.busy = false;
    redrawEmailWizardIfShown();
  }
}

async function saveEmailMCPGuard() {
  const m = state.emailMcp;
  if (m.busy) return;
  m.busy = true;
  redrawEmailWizardIfShown();
  try {
    const data = await api("/api/apps/email-mcp/setup", {
      method: "POST",
      body: JSON.stringify({ readOnly: !!m.readOnly, permission: m.permission, enabled: true, autoProbe: true }),
    });
    takeMCPApps(data);
    const probe = isObject(data.probe) ? data.probe : null;
    if (probe && probe.ok) showToast("邮箱 MCP 已保存并连通（发现 " + list(probe.tools).length + " 个工具）", 4000);
    else showToast("已更新邮箱权限护栏并同步至 agy", 4000);
  } catch (e) {
    showToast(errText(e), 4500);
  } finally {
    m.busy = false;
    redrawEmailWizardIfShown();
  }
}

// ---------------------------------------------------------------------------
// Form changes
// ---------------------------------------------------------------------------

function chooseEmailPreset(id) {
  const m = state.emailMcp;
  const preset = emailPreset(id);
  m.provider = preset.id;
  if (preset.id !== "custom") {
    Object.assign(m.form, {
      name: preset.account,
      host: preset.host,
      port: 993,
      tls: true,
      smtpHost: preset.smtpHost,
      smtpPort: preset.smtpPort,
    });
  }
  redrawEmailWizardIfShown();
}

function typeEmailField(key, value) {
  const form = state.emailMcp.form;
  if (["name", "host", "port", "user", "password", "smtpHost", "smtpPort"].includes(key)) {
    form[key] = String(value == null ? "" : value);
  }
}

function chooseEmailGuard(value) {
  const m = state.emailMcp;
  m.readOnly = value !== "read_write";
  m.permission = m.readOnly ? "read_only" : "read_write";
  redrawEmailWizardIfShown();
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function emailInput(id, key, value, type, placeholder, attrs) {
  return (
    '<input id="' +
    id +
    '" type="' +
    type +
    '" autocomplete="off" spellcheck="false" data-lpignore="true" data-1p-ignore="true" data-bwignore="true" placeholder="' +
    esc(placeholder) +
    '" value="' +
    esc(value == null ? "" : String(value)) +
    '" oninput="typeEmailField(' +
    jsArg(key) +
    ', this.value)"' +
    (attrs ? " " + attrs : "") +
    ">"
  );
}

function renderEmailAccount(a) {
  const m = state.emailMcp;
  const testing = m.testingId === a.id;
  const smtp = trimText(a.smtpHost)
    ? '<span class="email-account-smtp">SMTP <code>' +
      esc(trimText(a.smtpHost) + ":" + (Number(a.smtpPort) || 465)) +
      "</code></span>"
    : "";
  return (
    '<li class="email-account" data-account="' +
    esc(a.id) +
    '"><div class="email-account-main"><strong class="email-account-name">' +
    esc(trimText(a.name) || trimText(a.user)) +
    '</strong><span class="email-account-user">' +
    esc(trimText(a.user) || trimText(a.email)) +
    '</span><code class="email-account-imap">' +
    esc(trimText(a.host) + ":" + (Number(a.port) || 993)) +
    "</code>" +
    smtp +
    '</div><div class="field-actions"><button type="button" class="btn btn-sm email-test" onclick="testEmailMCPAccount(' +
    jsArg(a.id) +
    ')"' +
    (testing ? " disabled" : "") +
    ">" +
    (testing ? "检测中..." : "测试登录") +
    '</button><button type="button" class="btn btn-sm cfg-danger email-remove" onclick="removeEmailMCPAccount(' +
    jsArg(a.id) +
    ')"' +
    (m.busy ? " disabled" : "") +
    ">移除</button></div></li>"
  );
}

function renderEmailMCPWizard() {
  const m = state.emailMcp;
  const st = m.status || {};
  const noNpx = m.loaded && st.npxAvailable === false;
  const accounts = list(m.accounts);
  const form = m.form;
  const preset = emailPreset(m.provider);

  let listHtml;
  if (accounts.length) listHtml = '<ul class="email-accounts">' + accounts.map(renderEmailAccount).join("") + "</ul>";
  else if (m.loading) listHtml = '<p class="cfg-hint">正在读取本机加密邮箱列表...</p>';
  else listHtml = '<p class="cfg-hint">尚未添加任何邮箱。在下方表单填入邮箱与专用密码即可直接加密入库（不经过 AI、不留聊天记录）。</p>';
  const step1 =
    '<div class="wizard-step"><div class="wizard-step-head"><h3 class="wizard-step-title">1. 已绑定的邮箱账号（本机 AES-256 加密存储）</h3>' +
    cfgTag(m.loading ? "读取中..." : accounts.length + " 个邮箱", accounts.length ? "ok" : "") +
    "</div>" +
    listHtml +
    "</div>";

  const addDisabled = m.busy || noNpx ? " disabled" : "";
  const step2 =
    '<div class="wizard-step"><div class="wizard-step-head"><h3 class="wizard-step-title">2. 添加新邮箱账号（密码直接加密落盘，绝不进对话历史）</h3></div>' +
    '<div class="form-grid">' +
    cfgField(
      "邮箱服务商预设（自动填服务器与端口）",
      '<select id="email-provider" onchange="chooseEmailPreset(this.value)">' +
        cfgOptions(
          EMAIL_PROVIDER_PRESETS.map((p) => [p.id, p.label]),
          preset.id
        ) +
        "</select>"
    ) +
    cfgField(
      "账号名称（便于对话里区分多个邮箱）",
      emailInput("email-name", "name", form.name, "text", "例如：飞书工作邮箱 / 个人 QQ 邮箱", "required")
    ) +
    cfgField(
      "邮箱地址（登录用户名） *",
      emailInput("email-user", "user", form.user, "email", "例如 name@company.com", "required")
    ) +
    cfgField(
      "客户端专用密码 / 授权码 *",
      cfgSecretInput("email-password", "粘贴邮箱后台生成的专用密码", "required oninput=\"typeEmailField('password', this.value)\"")
    ) +
    "</div>" +
    '<p class="cfg-hint email-preset-hint">获取方式：' +
    esc(preset.hint) +
    "</p>" +
    '<div class="form-grid">' +
    cfgField("IMAP 服务器主机 *", emailInput("email-host", "host", form.host, "text", EMAIL_PROVIDER_PRESETS[0].host, "required")) +
    cfgField(
      "IMAP 端口（SSL/TLS 默认 993）",
      emailInput("email-port", "port", form.port, "number", "993", 'min="1" max="65535"')
    ) +
    cfgField(
      "SMTP 服务器主机（选填，用于起草/发信）",
      emailInput("email-smtp-host", "smtpHost", form.smtpHost, "text", EMAIL_PROVIDER_PRESETS[0].smtpHost)
    ) +
    cfgField(
      "SMTP 端口（SSL 默认 465 / STARTTLS 587）",
      emailInput("email-smtp-port", "smtpPort", form.smtpPort, "number", "465", 'min="1" max="65535"')
    ) +
    '</div><div class="field-actions"><button type="button" class="btn btn-primary email-add" onclick="addEmailMCPAccount()"' +
    addDisabled +
    ">" +
    (m.busy ? "正在加密保存并校验登录..." : "加密保存并测试连接") +
    "</button></div></div>";

  const step3 =
    '<div class="wizard-step"><div class="wizard-step-head"><h3 class="wizard-step-title">3. AI 权限护栏与同步开关</h3>' +
    (m.readOnly ? cfgTag("底层只读锁定", "ok") : cfgTag("允许读写与发信", "warn")) +
    "</div>" +
    cfgField(
      "邮箱操作安全护栏",
      '<select id="email-guard" onchange="chooseEmailGuard(this.value)">' +
        cfgOptions(
          [
            ["read_only", "仅只读查询（推荐 · 启用 IMAP_MCP_READ_ONLY=true，只能读信/检索/汇总，杜绝误删误发）"],
            ["read_write", "允许查询、整理文件夹与起草/发送（外发受 Orvi 确认闸门保护）"],
          ],
          m.readOnly ? "read_only" : "read_write"
        ) +
        "</select>"
    ) +
    '<div class="field-actions cfg-form-foot"><button type="button" class="btn" onclick="setAppsTab(\'connected\')">返回已连接应用</button>' +
    '<button type="button" class="btn btn-primary email-guard-save" onclick="saveEmailMCPGuard()"' +
    (m.busy ? " disabled" : "") +
    ">" +
    (m.busy ? "同步中..." : "保存护栏并同步 agy") +
    "</button></div></div>";

  return (
    '<section class="panel cfg-section app-wizard email-wizard" data-form="email-wizard">' +
    '<div class="cfg-section-head"><h2 class="cfg-section-title">企业 / 个人邮箱（IMAP / SMTP）· 可视化加密接入</h2>' +
    '<div class="field-actions"><button type="button" class="btn btn-ghost btn-sm" onclick="setAppManualMode(\'email-mcp\', true)">切换高级手动模式</button>' +
    '<button type="button" class="btn btn-ghost btn-sm" onclick="setAppsTab(\'catalog\')">返回模板</button></div></div>' +
    (noNpx ? renderNpxWarning("邮箱 MCP ") : "") +
    step1 +
    step2 +
    step3 +
    "</section>"
  );
}
