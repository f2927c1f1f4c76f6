// The settings page. So far: the OpenAI-compatible presets and the API test,
// which the onboarding wizard shares with the page through a prefix on the
// ids of their fields ("ob-" for the wizard, "" for the page).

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

function renderSettingsPage(stage) {
  renderPendingPage(stage);
}
