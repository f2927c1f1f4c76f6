// The settings page: its frame, saving a tab, the persona and appearance
// tab and the AI back end tab (the other tabs are in settings_system.js).
// The OpenAI-compatible presets and the API test are shared with the
// onboarding wizard through a prefix on the ids of their fields ("ob-" for
// the wizard, "" for the page).

const API_PROVIDER_PRESETS = {
  deepseek: { label: "DeepSeek V3", model: "deepseek-chat", baseUrl: "https://api.deepseek.com/v1" },
  deepseek_r1: { label: "DeepSeek R1", model: "deepseek-reasoner", baseUrl: "https://api.deepseek.com/v1" },
  bailian: { label: "阿里云百炼", model: "qwen-plus", baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1" },
  openai: { label: "OpenAI", model: "gpt-4o-mini", baseUrl: "https://api.openai.com/v1" },
};

const WIZARD_PREFIX = "ob-";

// The fields of one API form: provider select, address, model and key.
function apiFormField(prefix, name) {
  return byId((prefix || "") + name);
}

function fieldValue(el) {
  return el ? String(el.value == null ? "" : el.value).trim() : "";
}

function applyAPIPreset(key, prefix) {
  const preset = Object.prototype.hasOwnProperty.call(API_PROVIDER_PRESETS, key) ? API_PROVIDER_PRESETS[key] : null;
  if (!preset) return;
  const provider = apiFormField(prefix, "ai-provider");
  if (provider) provider.value = "openai_compat";
  const baseUrl = apiFormField(prefix, "api-base-url");
  if (baseUrl) baseUrl.value = preset.baseUrl;
  const model = apiFormField(prefix, "api-model");
  if (model) model.value = preset.model;
  const draft = prefix === WIZARD_PREFIX ? state.onboarding.draft : null;
  if (draft) {
    draft.ai_provider = "openai_compat";
    draft.api_base_url = preset.baseUrl;
    draft.api_model = preset.model;
  }
  showToast("已填入 " + preset.label + " 默认接口（" + preset.model + "）");
}

// The outcome of the last test of one form, shown beside its test button.
function setAPITestStatus(prefix, status) {
  if (prefix === WIZARD_PREFIX) state.onboarding.testStatus = status;
  else state.apiTestStatus = status;
  const el = apiFormField(prefix, "api-test-status");
  if (!el) return;
  el.textContent = status ? status.text : "";
  el.classList.toggle("ok", !!(status && status.ok));
  el.classList.toggle("failed", !!(status && !status.ok && !status.pending));
}

async function testAPIConnection(prefix) {
  setAPITestStatus(prefix, { ok: false, pending: true, text: "正在测试 API 连通性..." });
  const body = {
    api_base_url: fieldValue(apiFormField(prefix, "api-base-url")),
    api_key: fieldValue(apiFormField(prefix, "api-key")),
    api_model: fieldValue(apiFormField(prefix, "api-model")),
  };
  let status;
  try {
    const data = await api("/api/settings/test-api", { method: "POST", body: JSON.stringify(body) });
    if (data.ok === true) status = { ok: true, text: String(data.message || "") || "API 连通测试成功" };
    else status = { ok: false, text: String(data.error || "") || "连通测试失败" };
  } catch (e) {
    status = { ok: false, text: errText(e) };
  }
  setAPITestStatus(prefix, status);
}


// ---------------------------------------------------------------------------
// Page frame and saving
// ---------------------------------------------------------------------------

const SETTINGS_TAB_IDS = ["persona", "engine", "voice", "proactive", "sectors", "data"];
const SETTINGS_SAVED_LABEL = { persona: "人格与外观", engine: "推理引擎", voice: "语音识别", proactive: "巡检与推送" };

function openSettingsTab(tab) {
  const next = SETTINGS_TAB_IDS.includes(tab) ? tab : "persona";
  state.settingsTab = next;
  if (state.currentPage !== "settings") {
    switchPage("settings");
    return;
  }
  syncURL(false);
  renderMainStage();
}

function openSettings() {
  switchPage("settings");
}

function redrawSettingsIfShown(tab) {
  if (state.currentPage === "settings" && (!tab || state.settingsTab === tab)) renderMainStage();
}

function renderSettingsPage(stage) {
  const tab = SETTINGS_TAB_IDS.includes(state.settingsTab) ? state.settingsTab : "persona";
  const rail = cfgRail(
    tr("settings.groups", null, "设置分组"),
    SETTINGS_TAB_IDS.map((id) => ({ id, label: tr("settings.tab." + id, null, id) })),
    tab,
    "openSettingsTab"
  );
  const drawers = {
    persona: renderPersonaTab,
    engine: renderEngineTab,
    voice: renderVoiceTab,
    proactive: renderProactiveTab,
    sectors: renderSectorsTab,
    data: renderDataTab,
  };
  cfgDraw(
    stage,
    '<div class="cfg-page settings-page"><div class="page-head"><div><h1 class="page-title">' +
      esc(tr("settings.title", null, "系统设置")) +
      '</h1><p class="page-sub">' +
      esc(tr("settings.sub", null, "")) +
      "</p></div>" +
      (state.version ? '<span class="tag cfg-version">' + esc(state.version) + "</span>" : "") +
      '</div><div class="cfg-layout">' +
      rail +
      '<div class="cfg-content" data-form="settings-' +
      tab +
      '">' +
      drawers[tab]() +
      "</div></div></div>"
  );
  // A chosen avatar that is not saved yet survives the redraw; so does its preview.
  if (tab === "persona") updatePersonaPreview();
}

// Saves the keys of one tab; the answer's settings and engine replace the
// page's and everything redraws in the language and theme they name.
async function saveSettingsTab(tab) {
  const readers = {
    persona: personaPayload,
    engine: enginePayload,
    voice: voicePayload,
    proactive: proactivePayload,
  };
  if (!readers[tab]) return;
  try {
    const data = await api("/api/settings", { method: "PATCH", body: JSON.stringify(readers[tab]()) });
    if (isObject(data.settings)) state.settings = data.settings;
    if (isObject(data.engine)) state.engine = data.engine;
    if (tab === "engine") settingsEngineChoice = null;
    cfgForgetTyped();
    applyAppearancePrefs();
    renderAll();
    showToast(SETTINGS_SAVED_LABEL[tab] + "已保存");
  } catch (e) {
    showToast(errText(e));
  }
}

function settingOn(key) {
  return (state.settings || {})[key] !== "false";
}

function settingText(key, fallback) {
  const v = trimText((state.settings || {})[key]);
  return v || (fallback === undefined ? "" : fallback);
}

function settingsSelect(id, pairs, value, attrs) {
  return (
    '<select id="' + id + '" data-keep' + (attrs ? " " + attrs : "") + ">" + cfgOptions(pairs, value) + "</select>"
  );
}

function settingsInput(id, value, attrs) {
  return (
    '<input id="' +
    id +
    '" type="text" data-keep autocomplete="off" spellcheck="false" value="' +
    esc(value) +
    '"' +
    (attrs ? " " + attrs : "") +
    ">"
  );
}

function settingsSaveButton(tab, label) {
  return (
    '<div class="field-actions cfg-form-foot"><button type="button" class="btn btn-primary settings-save" onclick="saveSettingsTab(' +
    jsArg(tab) +
    ')">' +
    esc(label) +
    "</button></div>"
  );
}

// ---------------------------------------------------------------------------
// Persona and appearance
// ---------------------------------------------------------------------------

const AVATAR_CANVAS_SIDE = 128;
const AVATAR_JPEG_QUALITY = 0.86;

// The identity the persona form shows, before it is saved.
function personaFormIdentity() {
  const saved = getBotIdentity();
  const field = (id, fallback) => (byId(id) ? cfgValue(id) : fallback);
  return {
    botName: trimText(field("set-bot-name", saved.botName)) || "Orvi",
    ownerName: trimText(field("set-owner-name", saved.ownerName)) || "Ilvo",
    avatarPreset: field("set-avatar-preset", saved.avatarPreset) || "aria",
    avatarData: field("set-avatar-data", saved.avatarData),
    style: field("set-bot-style", saved.style) || "chief_of_staff",
  };
}

function personaPreviewHtml(identity) {
  const style = BOT_STYLE_LABEL[identity.style] || BOT_STYLE_LABEL.chief_of_staff;
  const custom = identity.avatarPreset === "custom" && String(identity.avatarData).startsWith("data:image/");
  return (
    '<div class="persona-preview-avatar">' +
    renderBotAvatar(52, identity) +
    '</div><div class="persona-preview-text"><strong class="persona-preview-name">' +
    esc(identity.botName) +
    '</strong><span class="persona-preview-line">' +
    esc("称呼你为「" + identity.ownerName + "」 · " + style) +
    '</span></div><div class="field-actions"><button type="button" class="btn btn-sm" onclick="pickPersonaAvatar()">' +
    cfgIcon("ico-paperclip") +
    "上传本地头像</button>" +
    (custom ? '<button type="button" class="btn btn-sm" onclick="resetPersonaAvatar()">恢复预设</button>' : "") +
    "</div>"
  );
}

function updatePersonaPreview() {
  const el = byId("persona-preview");
  const identity = personaFormIdentity();
  if (el) el.innerHTML = personaPreviewHtml(identity);
  document.querySelectorAll(".persona-avatar[data-preset]").forEach((btn) => {
    const on = btn.getAttribute("data-preset") === identity.avatarPreset;
    btn.classList.toggle("active", on);
    btn.setAttribute("aria-pressed", on ? "true" : "false");
  });
}

function choosePersonaAvatar(id) {
  const preset = byId("set-avatar-preset");
  if (preset) preset.value = id;
  updatePersonaPreview();
}

function pickPersonaAvatar() {
  const input = byId("set-avatar-file");
  if (input) input.click();
}

function resetPersonaAvatar() {
  const data = byId("set-avatar-data");
  if (data) data.value = "";
  choosePersonaAvatar("aria");
}

// The centred square of the picture (its shorter side), drawn at 128 × 128.
function squareAvatarDataURL(img) {
  const side = Math.min(img.naturalWidth, img.naturalHeight);
  const canvas = document.createElement("canvas");
  canvas.width = AVATAR_CANVAS_SIDE;
  canvas.height = AVATAR_CANVAS_SIDE;
  const ctx = canvas.getContext("2d");
  ctx.drawImage(
    img,
    (img.naturalWidth - side) / 2,
    (img.naturalHeight - side) / 2,
    side,
    side,
    0,
    0,
    AVATAR_CANVAS_SIDE,
    AVATAR_CANVAS_SIDE
  );
  return canvas.toDataURL("image/jpeg", AVATAR_JPEG_QUALITY);
}

function refuseAvatarFile() {
  showToast("请选择图片文件（PNG / JPG / WebP）");
}

function loadPersonaAvatar(input) {
  const file = input && input.files && input.files[0];
  if (input) input.value = "";
  if (!file) return;
  if (!String(file.type || "").startsWith("image/")) {
    refuseAvatarFile();
    return;
  }
  const url = URL.createObjectURL(file);
  const img = new Image();
  img.onload = () => {
    URL.revokeObjectURL(url);
    const data = byId("set-avatar-data");
    if (!data || !img.naturalWidth || !img.naturalHeight) return;
    data.value = squareAvatarDataURL(img);
    choosePersonaAvatar("custom");
    showToast("已载入自定义头像，点击下方「保存人格与外观」生效");
  };
  img.onerror = () => {
    URL.revokeObjectURL(url);
    refuseAvatarFile();
  };
  img.src = url;
}

function changePersonaTheme(mode) {
  const d = i18n();
  if (d && typeof d.applyTheme === "function") d.applyTheme(mode);
}

function renderPersonaTab() {
  const s = state.settings || {};
  const identity = getBotIdentity();
  const presets = BOT_AVATAR_PRESETS.map((p) => {
    const on = p.id === identity.avatarPreset;
    return (
      '<button type="button" class="persona-avatar' +
      (on ? " active" : "") +
      '" data-preset="' +
      esc(p.id) +
      '" aria-pressed="' +
      (on ? "true" : "false") +
      '" onclick="choosePersonaAvatar(' +
      jsArg(p.id) +
      ')">' +
      renderBotAvatar(42, { avatarPreset: p.id, avatarData: "", botName: p.label }) +
      '<span class="persona-avatar-text"><span class="persona-avatar-label">' +
      esc(p.label) +
      '</span><span class="persona-avatar-role">' +
      esc(p.role) +
      "</span></span></button>"
    );
  }).join("");
  const styles = [
    ["chief_of_staff", "参谋型 · 犀利直给（结论先行、直指卡点）"],
    ["steward", "管家型 · 严谨条理（重截止日与风险追踪）"],
    ["warm", "陪伴型 · 温和简短（自然轻盈、少压迫感）"],
    ["custom", "完全自定义（按下方补充要求执行）"],
  ];
  const langs = [
    ["auto", tr("settings.lang_auto", null, "跟随浏览器")],
    ["zh-CN", tr("settings.lang_zh", null, "简体中文")],
    ["en-US", tr("settings.lang_en", null, "English")],
  ];
  const themes = [
    ["light", tr("settings.theme_light", null, "浅色模式")],
    ["dark", tr("settings.theme_dark", null, "深色模式")],
    ["system", tr("settings.theme_system", null, "跟随系统")],
  ];
  return (
    '<section class="panel cfg-section settings-persona"><h2 class="cfg-section-title">助理人格与外观</h2>' +
    '<div id="persona-preview" class="persona-preview">' +
    personaPreviewHtml(identity) +
    "</div>" +
    '<input id="set-avatar-preset" type="hidden" data-keep value="' +
    esc(identity.avatarPreset) +
    '"><input id="set-avatar-data" type="hidden" data-keep value="' +
    esc(identity.avatarData) +
    '"><input id="set-avatar-file" type="file" accept="image/*" class="hidden" aria-label="上传本地头像" onchange="loadPersonaAvatar(this)">' +
    '<div class="persona-avatars" role="group" aria-label="预设头像">' +
    presets +
    '</div><div class="form-grid">' +
    cfgField(
      "助理名字",
      settingsInput("set-bot-name", s.bot_name || "", 'maxlength="32" placeholder="例如：Orvi / Aria / Jarvis" oninput="updatePersonaPreview()"')
    ) +
    cfgField(
      "对你的称呼",
      settingsInput("set-owner-name", s.owner_name || "", 'maxlength="24" placeholder="例如：Ilvo / 你的名字" oninput="updatePersonaPreview()"')
    ) +
    cfgField("性格与沟通风格", settingsSelect("set-bot-style", styles, identity.style, 'onchange="updatePersonaPreview()"')) +
    cfgField(tr("settings.lang_label", null, "界面语言"), settingsSelect("set-ui-lang", langs, s.ui_lang || "auto")) +
    cfgField(
      tr("settings.theme_label", null, "界面主题"),
      settingsSelect("set-ui-theme", themes, s.ui_theme || "light", 'onchange="changePersonaTheme(this.value)"')
    ) +
    "</div>" +
    cfgField(
      "个性与回复要求补充（直接注入 AI System Prompt，网页 / 语音 / 微信 / 飞书通用）",
      '<textarea id="set-bot-persona" data-keep rows="3" placeholder="例如：每次回复控制在 3 条要点内；遇到没有明确截止日的新事项主动提醒定日期。">' +
        esc(s.bot_persona || "") +
        "</textarea>"
    ) +
    settingsSaveButton("persona", tr("settings.save_persona", null, "保存人格与外观")) +
    "</section>"
  );
}

function personaPayload() {
  return {
    bot_name: cfgValue("set-bot-name"),
    owner_name: cfgValue("set-owner-name"),
    bot_avatar_preset: cfgValue("set-avatar-preset") || "aria",
    bot_avatar_data: cfgValue("set-avatar-data"),
    bot_style: cfgValue("set-bot-style") || "chief_of_staff",
    bot_persona: cfgValue("set-bot-persona"),
    ui_lang: cfgValue("set-ui-lang") || "auto",
    ui_theme: cfgValue("set-ui-theme") || "light",
  };
}

// ---------------------------------------------------------------------------
// AI back end
// ---------------------------------------------------------------------------

// The provider chosen on the engine tab before it is saved; null follows the
// setting. A fresh settings record (read or saved) starts again from it.
let settingsEngineChoice = null;
let settingsEngineChoiceFor = null;

const API_PRESET_CHIPS = [
  ["deepseek", "DeepSeek V3（deepseek-chat）"],
  ["deepseek_r1", "DeepSeek R1（推理）"],
  ["bailian", "阿里云百炼（qwen-plus）"],
  ["openai", "OpenAI（gpt-4o-mini）"],
];
const ENGINE_PROVIDER_IDS = CLI_PROVIDERS.map((p) => p.id).concat(["openai_compat"]);

function chosenEngineProvider() {
  if (settingsEngineChoiceFor !== state.settings) {
    settingsEngineChoiceFor = state.settings;
    settingsEngineChoice = null;
  }
  if (settingsEngineChoice) return settingsEngineChoice;
  const stored = settingText("ai_provider", "agy");
  return ENGINE_PROVIDER_IDS.includes(stored) ? stored : "agy";
}

function chooseEngineProvider(id) {
  chosenEngineProvider();
  settingsEngineChoice = ENGINE_PROVIDER_IDS.includes(id) ? id : "agy";
  state.apiTestStatus = null;
  renderMainStage();
}

function engineToolStatus(id) {
  const engine = state.engine || {};
  const status = isObject(engine.clis) ? engine.clis[id] : null;
  return status || (id === "agy" ? engine.agy : null) || null;
}

function engineChip(id, label, ready, detail, active) {
  return (
    '<button type="button" class="engine-pick' +
    (active ? " active" : "") +
    '" data-provider="' +
    esc(id) +
    '" aria-pressed="' +
    (active ? "true" : "false") +
    '" onclick="chooseEngineProvider(' +
    jsArg(id) +
    ')"><span class="cfg-dot' +
    (ready ? " ok" : "") +
    '"></span><span class="engine-pick-name">' +
    esc(label) +
    '</span><span class="engine-pick-detail">' +
    esc(detail) +
    "</span></button>"
  );
}

function renderEngineTab() {
  const s = state.settings || {};
  const engine = state.engine || {};
  const provider = chosenEngineProvider();
  const chips =
    CLI_PROVIDERS.map((p) => {
      const st = engineToolStatus(p.id);
      const ready = !!(st && st.ok);
      const version = Array.from(trimText(st && st.version)).slice(0, 18).join("");
      return engineChip(p.id, p.name, ready, ready ? version || "已就绪" : "未安装", p.id === provider);
    }).join("") +
    engineChip(
      "openai_compat",
      "云端 API",
      !!engine.apiConfigured,
      engine.apiConfigured ? trimText(engine.apiModel) || "已配置" : "待填 Key",
      provider === "openai_compat"
    );
  const providerOptions = CLI_PROVIDERS.map((p) => {
    const st = engineToolStatus(p.id);
    return [p.id, p.desc + (st && st.ok ? "（已就绪）" : "（未检测到）")];
  }).concat([["openai_compat", "OpenAI 兼容 / DeepSeek / 百炼 API（无需 CLI · 支持全套 MCP）"]]);
  let fields = "";
  if (provider === "agy") {
    const effort = settingText("agy_effort");
    fields =
      '<div class="form-grid">' +
      cfgField(
        "agy 推理强度",
        settingsSelect(
          "agy-effort",
          [
            ["", "自动 / 不指定（兼容所有模型）"],
            ["low", "low（响应快 · 支持思考的模型适用）"],
            ["medium", "medium（均衡）"],
            ["high", "high（深度思考）"],
          ],
          ["low", "medium", "high"].includes(effort) ? effort : ""
        )
      ) +
      cfgField("指定模型（留空用本机默认）", settingsInput("agy-model", s.agy_model || "", 'placeholder="留空即可"')) +
      "</div>";
  } else if (provider === "openai_compat") {
    fields =
      '<div class="engine-presets">' +
      API_PRESET_CHIPS.map(
        ([key, label]) =>
          '<button type="button" class="btn btn-sm engine-preset" onclick="applyAPIPreset(' +
          jsArg(key) +
          ", '')\">" +
          esc(label) +
          "</button>"
      ).join("") +
      '</div><div class="form-grid">' +
      cfgField("API Base URL", settingsInput("api-base-url", settingText("api_base_url", API_PROVIDER_PRESETS.deepseek.baseUrl))) +
      cfgField("模型名称", settingsInput("api-model", settingText("api_model", "deepseek-chat"))) +
      cfgField(
        "API Key" + (s.api_key_set ? "（已保存）" : "（未配置）"),
        cfgSecretInput("api-key", "粘贴 DeepSeek / 百炼 / OpenAI API Key（留空保持已保存 Key）")
      ) +
      '</div><p class="cfg-hint">API 模式会调用全部 HTTP 与本机 MCP 应用，并同样用于提炼记忆、生成简报与复盘。</p>';
  } else {
    fields =
      '<div class="form-grid">' +
      cfgField(
        "自定义 CLI 可执行路径（留空自动探测）",
        settingsInput("cli-bin", s.cli_bin || "", 'placeholder="留空自动在 ~/.local/bin、/usr/local/bin 与 PATH 中查找"')
      ) +
      (provider === "dsh"
        ? cfgField("DSH Profile（默认 headless）", settingsInput("dsh-profile", settingText("dsh_profile", "headless")))
        : cfgField(
            "指定模型（选填，留空用该 CLI 默认模型）",
            settingsInput("cli-model", s.cli_model || "", 'placeholder="例如：sonnet / o3 / kimi-k2（留空用默认）"')
          )) +
      '</div><p class="cfg-hint">claude、codex 与 kimi 会通过 <code>--add-dir</code> 读取挂载资料，claude 还会在本次运行中接入已启用的 MCP 应用；' +
      "配置了 API Key 时，CLI 调用失败会自动回退到云端 API。</p>";
  }
  const test = state.apiTestStatus;
  const testCls = test && !test.pending ? (test.ok ? " ok" : " failed") : "";
  return (
    '<section class="panel cfg-section settings-engine" data-form="engine-' +
    esc(provider) +
    '"><h2 class="cfg-section-title">智能推理引擎（多本地 CLI 自动探测 + 云端 API）</h2>' +
    '<p class="cfg-hint">本机已探测到的 Agent CLI（点选即可快速切换，直接复用已有订阅额度）：</p>' +
    '<div class="engine-picks">' +
    chips +
    '</div><div class="form-grid">' +
    cfgField(
      "优先引擎",
      '<select id="ai-provider" onchange="chooseEngineProvider(this.value)">' + cfgOptions(providerOptions, provider) + "</select>"
    ) +
    cfgField(
      "AI 指令执行方式",
      settingsSelect(
        "auto-apply-ai",
        [
          ["false", "先出预览卡，确认后再执行（推荐）"],
          ["true", "发完直接自动执行（事项可撤销）"],
        ],
        s.auto_apply_ai === "true" ? "true" : "false"
      )
    ) +
    "</div>" +
    fields +
    '<div class="field-actions cfg-form-foot"><span id="api-test-status" class="settings-test-status' +
    testCls +
    '" aria-live="polite">' +
    esc(test ? test.text : "") +
    "</span>" +
    (provider === "openai_compat"
      ? '<button type="button" class="btn settings-test" onclick="testAPIConnection(\'\')">测试 API 连通</button>'
      : '<button type="button" class="btn settings-test" onclick="testCLIConnection()">检测所选 CLI</button>') +
    '<button type="button" class="btn btn-primary settings-save" onclick="saveSettingsTab(\'engine\')">保存引擎设置</button>' +
    "</div></section>"
  );
}

function enginePayload() {
  const provider = cfgValue("ai-provider") || chosenEngineProvider();
  const body = { ai_provider: provider, auto_apply_ai: cfgValue("auto-apply-ai") === "true" ? "true" : "false" };
  if (provider === "agy") {
    body.agy_effort = cfgValue("agy-effort");
    body.agy_model = trimText(cfgValue("agy-model"));
  } else if (provider === "openai_compat") {
    body.api_base_url = trimText(cfgValue("api-base-url"));
    body.api_model = trimText(cfgValue("api-model"));
    body.api_key = cfgValue("api-key");
  } else {
    body.cli_bin = trimText(cfgValue("cli-bin"));
    if (provider === "dsh") body.dsh_profile = trimText(cfgValue("dsh-profile")) || "headless";
    else body.cli_model = trimText(cfgValue("cli-model"));
  }
  return body;
}

async function testCLIConnection() {
  const provider = cfgValue("ai-provider") || settingText("ai_provider", "agy");
  const known = CLI_PROVIDERS.find((p) => p.id === provider);
  const name = known ? known.name : provider;
  setAPITestStatus("", { ok: false, pending: true, text: "正在检测本机 " + name + " CLI..." });
  const body = {
    provider,
    cli_bin: trimText(cfgValue("cli-bin")),
    cli_model: trimText(cfgValue("cli-model")),
    dsh_profile: trimText(cfgValue("dsh-profile")),
  };
  let status;
  try {
    const data = await api("/api/settings/test-cli", { method: "POST", body: JSON.stringify(body) });
    if (isObject(data.engine)) {
      state.engine = data.engine;
      renderEngineStatus();
    }
    if (data.ok === true) {
      status = { ok: true, text: "已检测到 " + name + "（" + (trimText(data.version) || "就绪") + " · " + trimText(data.path) + "）" };
    } else {
      status = { ok: false, text: trimText(data.error) || "未检测到 " + name + " CLI" };
    }
  } catch (e) {
    status = { ok: false, text: errText(e) };
  }
  setAPITestStatus("", status);
}
