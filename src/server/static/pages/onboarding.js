// The onboarding wizard: three steps that set up the assistant's persona and
// the workbench's appearance, the AI back end, and the sectors and starting
// content of the board, all sent in one request when it is completed or
// skipped. It draws into the shell's onboarding dialog; its texts are
// Chinese only.

const SECTOR_PRESETS = {
  work: { label: "通用职场", names: ["核心目标", "项目交付", "团队协作", "客户沟通", "产品研发", "个人成长"] },
  dev: { label: "研发工程", names: ["核心架构", "迭代开发", "线上故障", "代码评审", "技术沉淀", "个人事务"] },
  personal: { label: "个人效率", names: ["本周焦点", "工作项目", "学习研究", "健康生活", "财务规划", "随手记"] },
};

const ONBOARDING_STEPS = ["1. 助理形象与称呼", "2. 配置 DeepSeek / AI", "3. 板块与工作区起点"];

const ONBOARDING_STYLES = [
  ["chief_of_staff", "参谋型 · 结论先行"],
  ["steward", "管家型 · 严谨重节点"],
  ["warm", "陪伴型 · 温和简短"],
];
const ONBOARDING_LANGS = [
  ["auto", "简体中文"],
  ["en-US", "English"],
];
const ONBOARDING_THEMES = [
  ["light", "浅色"],
  ["dark", "深色"],
  ["system", "跟随系统"],
];
const ONBOARDING_API_CHIPS = [
  ["deepseek", "DeepSeek V3（推荐）"],
  ["deepseek_r1", "DeepSeek R1"],
  ["bailian", "阿里云百炼"],
  ["openai", "OpenAI"],
];
const STARTER_MODES = [
  { mode: "blank", title: "空白开始（推荐）", desc: "干净的个人空间，仅保留 1 条欢迎引导待办" },
  { mode: "generic_demo", title: "通用职场示例", desc: "预置 5 条通用四象限示例任务，方便快速体验" },
  { mode: "keep", title: "保留当前数据", desc: "不改动已有待办与记忆，仅保存偏好设置" },
];

// The owner name a new database starts with; a first run does not offer it
// as the form of address.
const DEFAULT_OWNER_NAME = "Ilvo";
// The settings' own defaults point at the Bailian service.
const BAILIAN_HOST_MARK = "dashscope";
const BAILIAN_DEFAULT_MODEL = "qwen-plus";

function onboardingAgyReady() {
  const agy = (state.engine || {}).agy;
  return !!(agy && agy.ok);
}

// The back end a wizard starts from. Without a ready agy the owner needs an
// API, so the Bailian defaults the settings start with give way to DeepSeek.
function onboardingEngineDraft(settings, agyReady) {
  const deepseek = API_PROVIDER_PRESETS.deepseek;
  const storedUrl = trimText(settings.api_base_url);
  const storedModel = trimText(settings.api_model);
  let baseUrl = deepseek.baseUrl;
  if (storedUrl && !storedUrl.includes(BAILIAN_HOST_MARK)) baseUrl = storedUrl;
  else if (agyReady && storedUrl) baseUrl = storedUrl;
  let model = deepseek.model;
  if (storedModel && storedModel !== BAILIAN_DEFAULT_MODEL) model = storedModel;
  else if (agyReady && storedModel) model = storedModel;
  return {
    ai_provider: agyReady ? trimText(settings.ai_provider) || "agy" : "openai_compat",
    api_base_url: baseUrl,
    api_model: model,
  };
}

function openOnboardingWizard(isRerun) {
  const rerun = !!isRerun;
  const settings = state.settings || {};
  const identity = getBotIdentity();
  const owner = !rerun && identity.ownerName === DEFAULT_OWNER_NAME ? "" : identity.ownerName;
  const draft = Object.assign(
    {
      bot_name: identity.botName,
      owner_name: owner,
      bot_avatar_preset: identity.avatarPreset,
      bot_style: identity.style,
      ui_lang: settings.ui_lang || "auto",
      ui_theme: settings.ui_theme || "light",
      api_key: "",
      starterMode: rerun ? "keep" : "blank",
      sectors: rerun ? list(state.sectors).slice() : SECTOR_PRESETS.work.names.slice(),
    },
    onboardingEngineDraft(settings, onboardingAgyReady())
  );
  Object.assign(state.onboarding, { open: true, step: 1, busy: false, testStatus: null, isRerun: rerun, draft });
  showModal("onboarding-modal");
  renderOnboardingWizard();
}

function closeOnboardingWizard() {
  state.onboarding.open = false;
  closeModal("onboarding-modal");
}

// Copies the fields on show into the draft; the fields of the other steps
// are not on the page, so their draft values stay.
function syncOnboardingStepInputs() {
  const draft = state.onboarding.draft;
  if (!draft) return;
  const take = (id, store) => {
    const el = byId(id);
    if (el) store(String(el.value == null ? "" : el.value));
  };
  take("ob-bot-name", (v) => (draft.bot_name = v.trim() || "Orvi"));
  take("ob-owner-name", (v) => (draft.owner_name = v.trim()));
  take("ob-bot-style", (v) => (draft.bot_style = v));
  take("ob-ui-lang", (v) => (draft.ui_lang = v));
  take("ob-ui-theme", (v) => (draft.ui_theme = v));
  take("ob-ai-provider", (v) => (draft.ai_provider = v));
  take("ob-api-base-url", (v) => (draft.api_base_url = v.trim()));
  take("ob-api-model", (v) => (draft.api_model = v.trim()));
  take("ob-api-key", (v) => (draft.api_key = v.trim()));
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function onboardingOptions(pairs, value) {
  return pairs
    .map(
      ([v, label]) =>
        '<option value="' + esc(v) + '"' + (v === value ? " selected" : "") + ">" + esc(label) + "</option>"
    )
    .join("");
}

function renderOnboardingWizard() {
  const modal = byId("onboarding-modal");
  const ob = state.onboarding;
  if (!modal || !ob.draft) return;
  const steps = ONBOARDING_STEPS.map((label, i) => {
    const n = i + 1;
    const cls = n === ob.step ? "active" : n < ob.step ? "done" : "";
    return '<li class="ob-step ' + cls + '"' + (n === ob.step ? ' aria-current="step"' : "") + ">" + esc(label) + "</li>";
  }).join("");
  const close = ob.isRerun
    ? '<button type="button" class="icon-btn sm ob-close" title="关闭" aria-label="关闭" onclick="closeOnboardingWizard()">' +
      '<svg class="ico"><use href="#ico-x"></use></svg></button>'
    : "";
  const body = ob.step === 1 ? renderOnboardingPersona() : ob.step === 2 ? renderOnboardingEngine() : renderOnboardingStarter();
  const busy = ob.busy ? " disabled" : "";
  const back =
    ob.step > 1
      ? '<button type="button" class="btn ob-back" onclick="onboardingGoTo(' + num(ob.step - 1) + ')"' + busy + ">上一步</button>"
      : '<button type="button" class="btn btn-ghost ob-skip" onclick="completeOnboarding(true)"' + busy + ">稍后配置</button>";
  const next =
    ob.step < 3
      ? '<button type="button" class="btn btn-primary ob-next" onclick="onboardingGoTo(' + num(ob.step + 1) + ')"' + busy + ">下一步</button>"
      : '<button type="button" class="btn btn-primary ob-finish" onclick="completeOnboarding(false)"' +
        busy +
        ">" +
        (ob.busy ? "正在初始化..." : "完成并进入工作台") +
        "</button>";
  modal.innerHTML =
    '<div class="modal-head ob-head"><div class="ob-head-text">' +
    '<h3 id="onboarding-title" class="modal-title">欢迎使用 Orvi · 30 秒快速配置</h3>' +
    '<p class="ob-sub">100% 本地私密运行，数据仅保存在你的电脑 SQLite 中。</p></div>' +
    close +
    '</div><ol class="ob-steps">' +
    steps +
    '</ol><div class="modal-body ob-body">' +
    body +
    '</div><div class="modal-foot ob-foot">' +
    back +
    '<span class="ob-foot-spacer"></span>' +
    next +
    "</div>";
}

function renderOnboardingPersona() {
  const d = state.onboarding.draft;
  const avatars = BOT_AVATAR_PRESETS.map((p) => {
    const active = p.id === d.bot_avatar_preset;
    return (
      '<button type="button" class="ob-avatar' +
      (active ? " active" : "") +
      '" aria-pressed="' +
      (active ? "true" : "false") +
      '" data-preset="' +
      esc(p.id) +
      '" onclick="chooseOnboardingAvatar(' +
      jsArg(p.id) +
      ')">' +
      renderBotAvatar(38, { avatarPreset: p.id, avatarData: "", botName: p.label }) +
      '<span class="ob-avatar-text"><span class="ob-avatar-label">' +
      esc(p.label) +
      '</span><span class="ob-avatar-role">' +
      esc(p.role) +
      "</span></span></button>"
    );
  }).join("");
  // A style the wizard does not offer (set on the settings page) stays
  // selectable, so a re-run does not change it unasked.
  const styles = ONBOARDING_STYLES.some(([v]) => v === d.bot_style)
    ? ONBOARDING_STYLES
    : ONBOARDING_STYLES.concat([[d.bot_style, BOT_STYLE_LABEL[d.bot_style] || d.bot_style]]);
  return (
    '<div class="ob-avatars">' +
    avatars +
    '</div><div class="form-grid ob-fields">' +
    '<label class="field"><span class="field-label">给你的私人助理起个名字</span>' +
    '<input id="ob-bot-name" type="text" maxlength="32" autocomplete="off" placeholder="例如：Orvi / Aria / Jarvis" value="' +
    esc(d.bot_name) +
    '"></label>' +
    '<label class="field"><span class="field-label">希望助理怎么称呼你</span>' +
    '<input id="ob-owner-name" type="text" maxlength="24" autocomplete="off" placeholder="例如：你的名字 / 英文名" value="' +
    esc(d.owner_name) +
    '"></label>' +
    '<label class="field"><span class="field-label">沟通风格</span><select id="ob-bot-style">' +
    onboardingOptions(styles, d.bot_style) +
    "</select></label>" +
    '<div class="field" role="group" aria-labelledby="ob-look-label"><span id="ob-look-label" class="field-label">主题与语言</span>' +
    '<div class="ob-pair"><select id="ob-ui-lang">' +
    onboardingOptions(ONBOARDING_LANGS, d.ui_lang) +
    '</select><select id="ob-ui-theme" onchange="changeOnboardingTheme(this.value)">' +
    onboardingOptions(ONBOARDING_THEMES, d.ui_theme) +
    "</select></div></div></div>"
  );
}

function onboardingToolStatus(id) {
  const engine = state.engine || {};
  const status = isObject(engine.clis) ? engine.clis[id] : null;
  return status || (id === "agy" ? engine.agy : null) || null;
}

function renderOnboardingEngine() {
  const ob = state.onboarding;
  const d = ob.draft;
  const note = onboardingAgyReady()
    ? "已检测到本机 agy CLI（也可随时切换 DeepSeek / 百炼 API）"
    : "未检测到本机 agy CLI —— 推荐直接使用 DeepSeek / 百炼 API Key";
  const providers = [["openai_compat", "DeepSeek / 阿里云百炼 / OpenAI API（无需安装 CLI，支持全套 MCP）"]].concat(
    CLI_PROVIDERS.map((p) => {
      const status = onboardingToolStatus(p.id);
      let tail = "本机未安装";
      if (status && status.ok) {
        const version = trimText(status.version).split(/\s+/)[0];
        tail = "已就绪" + (version ? " " + version : "");
      }
      return [p.id, "本机 " + p.name + "（" + tail + "）"];
    })
  );
  let html =
    '<div class="ob-note' +
    (onboardingAgyReady() ? " ready" : "") +
    '"><strong class="ob-note-head">' +
    esc(note) +
    "</strong><p>只需一个 DeepSeek API Key 即可用上全部功能（指令、简报、复盘、记忆与 MCP 应用）；" +
    "你的待办、记忆与对话始终只保存在这台电脑上。</p></div>" +
    '<label class="field"><span class="field-label">选择 AI 推理引擎</span>' +
    '<select id="ob-ai-provider" onchange="changeOnboardingProvider()">' +
    onboardingOptions(providers, d.ai_provider) +
    "</select></label>";
  if (d.ai_provider === "openai_compat") {
    const status = ob.testStatus;
    const statusCls = status && !status.pending ? (status.ok ? " ok" : " failed") : "";
    html +=
      '<div class="ob-chips">' +
      ONBOARDING_API_CHIPS.map(
        ([key, label]) =>
          '<button type="button" class="ob-chip" onclick="applyOnboardingAPIPreset(' +
          jsArg(key) +
          ')">' +
          esc(label) +
          "</button>"
      ).join("") +
      '</div><div class="form-grid ob-fields">' +
      '<label class="field"><span class="field-label">API Base URL</span>' +
      '<input id="ob-api-base-url" type="text" autocomplete="off" spellcheck="false" value="' +
      esc(d.api_base_url) +
      '"></label>' +
      '<label class="field"><span class="field-label">模型名称</span>' +
      '<input id="ob-api-model" type="text" autocomplete="off" spellcheck="false" value="' +
      esc(d.api_model) +
      '"></label></div>' +
      // new-password and the managers' own opt-out marks keep saved
      // passwords out of a field that holds an API key.
      '<label class="field"><span class="field-label">API Key（可先跳过，稍后在「系统设置」页填写）</span>' +
      '<input id="ob-api-key" type="password" autocomplete="new-password" spellcheck="false" ' +
      'data-lpignore="true" data-1p-ignore="true" data-bwignore="true" data-form-type="other" ' +
      'placeholder="粘贴你的 DeepSeek / 百炼 / OpenAI Key" value="' +
      esc(d.api_key) +
      '"></label>' +
      '<div class="field-actions"><button type="button" class="btn btn-sm ob-test" onclick="testAPIConnection(\'ob-\')">测试 API 连通</button>' +
      '<span id="ob-api-test-status" class="ob-test-status' +
      statusCls +
      '" aria-live="polite">' +
      esc(status ? status.text : "") +
      "</span></div>";
  }
  return html;
}

function renderOnboardingStarter() {
  const d = state.onboarding.draft;
  const cards = STARTER_MODES.map((c) => {
    const active = c.mode === d.starterMode;
    return (
      '<button type="button" class="ob-card' +
      (active ? " active" : "") +
      '" aria-pressed="' +
      (active ? "true" : "false") +
      '" data-mode="' +
      esc(c.mode) +
      '" onclick="chooseOnboardingStarter(' +
      jsArg(c.mode) +
      ')"><strong class="ob-card-title">' +
      esc(c.title) +
      '</strong><span class="ob-card-desc">' +
      esc(c.desc) +
      "</span></button>"
    );
  }).join("");
  const presets = Object.entries(SECTOR_PRESETS)
    .map(
      ([key, p]) =>
        '<button type="button" class="btn btn-sm ob-sector-preset" onclick="applyOnboardingSectorPreset(' +
        jsArg(key) +
        ')">' +
        esc(p.label) +
        "</button>"
    )
    .join("");
  const lastOne = d.sectors.length <= 1;
  const chips = d.sectors
    .map(
      (name, i) =>
        '<span class="ob-sector"><span class="ob-sector-name">' +
        esc(name) +
        '</span><button type="button" class="ob-sector-remove" aria-label="' +
        esc("移除 " + name) +
        '" onclick="removeOnboardingSector(' +
        num(i) +
        ')"' +
        (lastOne ? " disabled" : "") +
        ">×</button></span>"
    )
    .join("");
  return (
    '<div class="section-label">工作区起点</div><div class="ob-cards">' +
    cards +
    '</div><div class="section-label">定制你的业务板块</div><div class="field-actions ob-sector-presets">' +
    presets +
    '</div><div class="ob-sectors">' +
    chips +
    '</div><div class="ob-sector-add"><input id="ob-sector-input" type="text" maxlength="20" autocomplete="off" ' +
    'placeholder="新增板块名，回车或点击添加" onkeydown="onboardingSectorKeydown(event)">' +
    '<button type="button" class="btn btn-sm" onclick="addOnboardingSector()">添加</button></div>'
  );
}

// ---------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------

function onboardingGoTo(step) {
  syncOnboardingStepInputs();
  state.onboarding.step = Math.min(3, Math.max(1, Number(step) || 1));
  renderOnboardingWizard();
}

function chooseOnboardingAvatar(id) {
  syncOnboardingStepInputs();
  state.onboarding.draft.bot_avatar_preset = id;
  renderOnboardingWizard();
}

function changeOnboardingTheme(mode) {
  state.onboarding.draft.ui_theme = mode;
  const d = i18n();
  if (d && typeof d.applyTheme === "function") d.applyTheme(mode);
}

function changeOnboardingProvider() {
  syncOnboardingStepInputs();
  renderOnboardingWizard();
}

function applyOnboardingAPIPreset(key) {
  syncOnboardingStepInputs();
  applyAPIPreset(key, WIZARD_PREFIX);
}

function chooseOnboardingStarter(mode) {
  syncOnboardingStepInputs();
  state.onboarding.draft.starterMode = mode;
  renderOnboardingWizard();
}

function applyOnboardingSectorPreset(key) {
  const preset = SECTOR_PRESETS[key];
  if (!preset) return;
  state.onboarding.draft.sectors = preset.names.slice();
  renderOnboardingWizard();
}

function removeOnboardingSector(index) {
  const sectors = state.onboarding.draft.sectors;
  // The board needs a sector, so the last one stays.
  if (sectors.length <= 1) return;
  const i = Number(index);
  if (i >= 0 && i < sectors.length) sectors.splice(i, 1);
  renderOnboardingWizard();
}

function addOnboardingSector() {
  const input = byId("ob-sector-input");
  const name = input ? trimText(input.value) : "";
  if (!name) return;
  const sectors = state.onboarding.draft.sectors;
  if (!sectors.includes(name)) sectors.push(name);
  renderOnboardingWizard();
  const again = byId("ob-sector-input");
  if (again) again.focus();
}

function onboardingSectorKeydown(event) {
  if (event.key !== "Enter" || isIMEEvent(event)) return;
  event.preventDefault();
  addOnboardingSector();
}

// ---------------------------------------------------------------------------
// Completing
// ---------------------------------------------------------------------------

function onboardingRequestBody(skipOnly) {
  if (skipOnly) return { starterMode: "keep" };
  const d = state.onboarding.draft;
  return {
    bot_name: d.bot_name,
    owner_name: d.owner_name || "Me",
    bot_avatar_preset: d.bot_avatar_preset,
    bot_style: d.bot_style,
    ui_lang: d.ui_lang,
    ui_theme: d.ui_theme,
    ai_provider: d.ai_provider,
    api_base_url: d.api_base_url,
    api_model: d.api_model,
    api_key: d.api_key,
    sectors: d.sectors.slice(),
    starterMode: d.starterMode,
  };
}

async function completeOnboarding(skipOnly) {
  const ob = state.onboarding;
  if (ob.busy || !ob.draft) return;
  syncOnboardingStepInputs();
  ob.busy = true;
  renderOnboardingWizard();
  try {
    const data = await api("/api/onboarding/complete", {
      method: "POST",
      body: JSON.stringify(onboardingRequestBody(!!skipOnly)),
    });
    takeAnswerLists(data, ["sectors", "tasks", "projects", "stats", "memories", "recentUpdates", "reminders"]);
    if (isObject(data.settings)) state.settings = data.settings;
    if (isObject(data.engine)) state.engine = data.engine;
    if (Array.isArray(data.projects)) reconcileSelectedProject();
    populateSectorSelects();
    populateProjectSelects();
    applyAppearancePrefs();
    closeOnboardingWizard();
    renderAll();
    showToast("Orvi 配置完成，欢迎开始使用");
  } catch (e) {
    showToast("初始化失败：" + errText(e), 4500);
  } finally {
    ob.busy = false;
    if (ob.open) renderOnboardingWizard();
  }
}
