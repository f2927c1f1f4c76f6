// The settings page's speech, proactive, sector and data tabs, and the data
// tab's operations: update check and install, the two privacy switches,
// log-on autostart, the backup and the exports, and the reset.

const UPDATE_RELOAD_DELAY_MS = 1800;
const UPDATE_HEALTH_POLL_MS = 1200;

// ---------------------------------------------------------------------------
// Speech recognition
// ---------------------------------------------------------------------------

function changeASRMode() {
  const mode = cfgValue("asr-mode");
  const apiGroup = byId("asr-api-group");
  const cli = byId("asr-cli-group");
  if (apiGroup) apiGroup.classList.toggle("hidden", mode !== "api");
  if (cli) cli.classList.toggle("hidden", mode !== "cli");
}

function renderVoiceTab() {
  const s = state.settings || {};
  const mode = ["browser", "cli", "api"].includes(s.asr_mode) ? s.asr_mode : "browser";
  return (
    '<section class="panel cfg-section settings-voice"><h2 class="cfg-section-title">语音识别（ASR）</h2>' +
    '<div class="form-grid">' +
    cfgField(
      "网页麦克风捕获方式",
      settingsSelect(
        "asr-mode",
        [
          ["browser", "浏览器原生实时听写（推荐）"],
          ["cli", "本机转写 CLI（whisper-zh）"],
          ["api", "ASR HTTP API（Whisper 兼容）"],
        ],
        mode,
        'onchange="changeASRMode()"'
      )
    ) +
    '</div><div id="asr-api-group" class="form-grid' +
    (mode === "api" ? "" : " hidden") +
    '">' +
    cfgField("ASR 模型名", settingsInput("asr-model", s.asr_model || "whisper-1")) +
    cfgField("ASR Endpoint URL", settingsInput("asr-api-url", s.asr_api_url || "", 'placeholder="例如：https://api.openai.com/v1/audio/transcriptions"')) +
    cfgField("ASR API Key" + (s.asr_api_key_set ? "（已保存）" : ""), cfgSecretInput("asr-api-key", "留空复用上方 Key")) +
    '</div><div id="asr-cli-group" class="form-grid' +
    (mode === "cli" ? "" : " hidden") +
    '">' +
    cfgField("本机 CLI 命令模板（{file} 代表音频路径）", settingsInput("asr-cli-cmd", s.asr_cli_cmd || "whisper-zh {file}")) +
    "</div>" +
    '<p class="cfg-hint">微信与飞书发来的语音条由通道引擎解码，交给本机 <code>whisper-zh</code> 转写后再交给 <code>agy</code> 处理。</p>' +
    settingsSaveButton("voice", "保存语音设置") +
    "</section>"
  );
}

function voicePayload() {
  return {
    asr_mode: cfgValue("asr-mode") || "browser",
    asr_model: cfgValue("asr-model"),
    asr_api_url: cfgValue("asr-api-url"),
    asr_api_key: cfgValue("asr-api-key"),
    asr_cli_cmd: cfgValue("asr-cli-cmd"),
  };
}

// ---------------------------------------------------------------------------
// Proactive checks and pushes
// ---------------------------------------------------------------------------

function renderProactiveTab() {
  const onOff = (key) => (settingOn(key) ? "true" : "false");
  const target = settingText("channel_push_target", "all");
  return (
    '<section class="panel cfg-section settings-proactive"><h2 class="cfg-section-title">主动巡检、定时提醒与 IM 外发推送</h2>' +
    '<div class="form-grid">' +
    cfgField(
      "定时主动巡检",
      settingsSelect(
        "proactive-enabled",
        [
          ["true", "开启（晨报与滞留追问）"],
          ["false", "关闭"],
        ],
        onOff("proactive_enabled")
      )
    ) +
    cfgField(
      "桌面系统通知",
      settingsSelect(
        "macos-notify",
        [
          ["true", "开启系统通知"],
          ["false", "仅工作台内提示"],
        ],
        onOff("macos_notify")
      )
    ) +
    cfgField(
      "IM 通道主动外发推送",
      settingsSelect(
        "channel-push-enabled",
        [
          ["true", "开启（晨报与提醒同步发到手机）"],
          ["false", "关闭"],
        ],
        onOff("channel_push_enabled")
      )
    ) +
    cfgField(
      "默认外发目标通道",
      settingsSelect(
        "channel-push-target-setting",
        [
          ["all", "全部已连通道（微信 / 飞书 / Telegram / Slack）"],
          ["wechat", "仅微信"],
          ["feishu", "仅飞书 / Lark"],
          ["telegram", "仅 Telegram"],
          ["slack", "仅 Slack"],
        ],
        target
      )
    ) +
    cfgField(
      "每日晨报时间",
      '<input id="morning-remind-time" type="time" data-keep value="' + esc(settingText("morning_remind_time", "08:30")) + '">'
    ) +
    cfgField(
      "每周五复盘时间",
      '<input id="weekly-remind-time" type="time" data-keep value="' + esc(settingText("weekly_remind_time", "16:30")) + '">'
    ) +
    cfgField(
      "Q1 滞留追问阈值（天）",
      '<input id="stale-days" type="number" min="1" max="30" data-keep value="' + esc(settingText("stale_days", "3")) + '">'
    ) +
    '</div><div class="settings-selfcheck"><span class="section-label">通道自检</span><div class="field-actions">' +
    '<button type="button" class="btn btn-sm" onclick="sendTestNotification()">测试桌面通知</button>' +
    '<button type="button" class="btn btn-sm" onclick="sendChannelTestPush(\'all\', \'{bot} 通道外发自检成功\')">测试发微信/飞书</button>' +
    "</div></div>" +
    settingsSaveButton("proactive", "保存巡检与推送") +
    "</section>"
  );
}

function proactivePayload() {
  return {
    proactive_enabled: cfgValue("proactive-enabled") === "false" ? "false" : "true",
    macos_notify: cfgValue("macos-notify") === "false" ? "false" : "true",
    channel_push_enabled: cfgValue("channel-push-enabled") === "false" ? "false" : "true",
    channel_push_target: cfgValue("channel-push-target-setting") || "all",
    morning_remind_time: trimText(cfgValue("morning-remind-time")) || "08:30",
    weekly_remind_time: trimText(cfgValue("weekly-remind-time")) || "16:30",
    stale_days: trimText(cfgValue("stale-days")) || "3",
  };
}

// ---------------------------------------------------------------------------
// Sectors
// ---------------------------------------------------------------------------

function settingsSectorKeydown(event) {
  if (event.key !== "Enter" || isIMEEvent(event)) return;
  event.preventDefault();
  quickAddSector("settings-new-sector-input");
}

function renderSectorsTab() {
  const sectors = list(state.sectors);
  const bySector = ((state.stats || {}).bySector && state.stats.bySector) || {};
  const rows = sectors
    .map((name) => {
      const stat = bySector[name] || {};
      return (
        '<li class="sector-row" data-sector="' +
        esc(name) +
        '"><span class="sector-dot" style="background:' +
        esc(SECTOR_COLORS[name] || "#64748b") +
        '"></span><span class="sector-name">' +
        esc(name) +
        '</span><span class="sector-count">' +
        num(stat.open) +
        " 待办 / " +
        num(stat.total) +
        ' 总计</span><button type="button" class="btn btn-sm" onclick="quickRenameSector(' +
        jsArg(name) +
        ')">重命名</button><button type="button" class="icon-btn sm sector-remove" title="从板块列表移除" aria-label="' +
        esc("从板块列表移除 " + name) +
        '" onclick="quickDeleteSector(' +
        jsArg(name) +
        ')">' +
        cfgIcon("ico-trash") +
        "</button></li>"
      );
    })
    .join("");
  return (
    '<section class="panel cfg-section settings-sectors"><h2 class="cfg-section-title">' +
    esc("业务板块管理（" + sectors.length + " 个）") +
    '</h2><div class="field-actions">' +
    '<button type="button" class="btn btn-sm" onclick="quickApplySectorPreset(\'generic\')">套用通用职场</button>' +
    '<button type="button" class="btn btn-sm" onclick="quickApplySectorPreset(\'eng\')">套用研发工程</button>' +
    '<button type="button" class="btn btn-sm" onclick="quickApplySectorPreset(\'personal\')">套用个人效率</button>' +
    '</div><p class="cfg-hint">板块代表长期职责领域，用于待办分类、四象限筛选与项目归属；当 AI 或新建待办/项目用到一个新板块名时，系统也会自动创建该板块。重命名会自动同步该板块下的所有待办与项目。</p>' +
    '<div class="sector-add"><input id="settings-new-sector-input" type="text" data-keep maxlength="20" autocomplete="off" aria-label="新板块名称" ' +
    'placeholder="输入新板块名称（回车立即添加），例如：市场拓展 / 财务运营..." onkeydown="settingsSectorKeydown(event)">' +
    '<button type="button" class="btn btn-primary btn-sm" onclick="quickAddSector(\'settings-new-sector-input\')">新增板块</button></div>' +
    '<ul class="sector-rows">' +
    rows +
    "</ul></section>"
  );
}

// ---------------------------------------------------------------------------
// Data and upkeep
// ---------------------------------------------------------------------------

function updateTag(info) {
  if (state.updateApplying) return cfgTag("正在校验并升级...", "busy");
  if (state.updateChecking) return cfgTag("检查中...", "busy");
  const tone = info.stage === "error" ? "bad" : info.updateAvailable ? "busy" : "ok";
  if (info.updateAvailable) return cfgTag("发现新版本 " + trimText(info.latestVersion), tone);
  if (info.lastCheckedAt || info.stage === "up_to_date" || info.stage === "error") return cfgTag("已是最新版本", tone);
  return cfgTag("未检查", "");
}

function switchButton(id, on, onclick) {
  return (
    '<button type="button" id="' +
    id +
    '" class="btn btn-sm settings-switch' +
    (on ? " on" : "") +
    '" aria-pressed="' +
    (on ? "true" : "false") +
    '" onclick="' +
    onclick +
    '">' +
    (on ? "已开启（点击关闭）" : "已关闭（点击开启）") +
    "</button>"
  );
}

function renderUpdatePanel() {
  const info = state.updateInfo || {};
  const latest = trimText(info.latestVersion);
  const busy = state.updateChecking || state.updateApplying;
  const lines = [
    "<p>" +
      esc("当前版本：" + (trimText(info.currentVersion) || "local") + (latest ? " · 最新线上：" + latest : "")) +
      "</p>",
    "<p>" +
      esc(
        "新版本由发布清单静默探测；下载后的安装包先校验 SHA-256，校验通过才会安装，绝不在后台强制升级。" +
          (info.lastCheckedAt ? " 最近检查：" + fmtTime(info.lastCheckedAt) : "")
      ) +
      "</p>",
  ];
  if (trimText(info.lastError)) lines.push('<p class="cfg-error">' + esc("提示：" + trimText(info.lastError)) + "</p>");
  if (info.updateAvailable && list(info.highlights).length) {
    lines.push('<ul class="update-highlights">' + list(info.highlights).map((h) => "<li>" + esc(h) + "</li>").join("") + "</ul>");
  }
  const changelog = trimText(info.changelogUrl);
  return (
    '<section class="panel cfg-section settings-update"><div class="cfg-section-head"><h2 class="cfg-section-title">版本探测与安全一键升级</h2>' +
    updateTag(info) +
    '</div><div class="update-lines">' +
    lines.join("") +
    '</div><div class="field-actions">' +
    '<button type="button" class="btn btn-sm update-check" onclick="checkForUpdatesNow()"' +
    (busy ? " disabled" : "") +
    ">" +
    (state.updateChecking ? "检查中..." : "立即检查更新") +
    "</button>" +
    (info.updateAvailable && info.canAutoApply
      ? '<button type="button" class="btn btn-primary btn-sm update-apply" onclick="applyUpdateNow()"' +
        (state.updateApplying ? " disabled" : "") +
        ">" +
        esc(state.updateApplying ? "正在下载校验..." : "一键升级到 " + latest) +
        "</button>"
      : "") +
    (/^https?:\/\//i.test(changelog)
      ? '<a class="btn btn-ghost btn-sm" href="' + esc(changelog) + '" target="_blank" rel="noopener noreferrer">官网下载</a>'
      : "") +
    '</div><div class="settings-switches">' +
    '<div class="settings-switch-row"><span class="settings-switch-label">启动时静默检查更新（隐私开关）</span>' +
    switchButton("switch-auto-update", settingOn("auto_update_check"), "togglePrivacySwitch('auto_update_check')") +
    '<p class="cfg-hint">关闭后，只有你点击「立即检查更新」时才会访问发布站点。</p></div>' +
    '<div class="settings-switch-row"><span class="settings-switch-label">匿名启动次数统计（隐私开关）</span>' +
    switchButton("switch-telemetry", settingOn("anonymous_telemetry"), "togglePrivacySwitch('anonymous_telemetry')") +
    '<p class="cfg-hint">每次启动只上报一次匿名计数，绝不包含姓名、文件、待办或聊天内容。</p></div>' +
    "</div></section>"
  );
}

function renderAutostartPanel() {
  const a = state.autostart || {};
  const bridge = state.bridge || {};
  const button = a.supported
    ? '<button type="button" class="btn btn-sm autostart-toggle" onclick="toggleAutostart()"' +
      (state.autostartBusy ? " disabled" : "") +
      ">" +
      (state.autostartBusy ? "处理中..." : a.enabled ? "关闭开机自启" : "一键开启开机自启") +
      "</button>"
    : cfgTag("当前系统需手动配置", "warn");
  return (
    '<section class="panel cfg-section settings-autostart"><div class="cfg-section-head"><h2 class="cfg-section-title">开机自启与 7×24 常驻守护</h2>' +
    cfgTag(a.enabled ? "已开启自启" : "未开启自启", a.enabled ? "ok" : "") +
    "</div><p>" +
    esc(trimText(a.mechanism) || "系统开机自启") +
    "</p><p>" +
    esc(trimText(a.note) || "登录后自动静默拉起 Orvi 托盘与内置多通道引擎。") +
    "</p>" +
    (trimText(a.target) ? '<p>目标：<code class="autostart-target">' + esc(trimText(a.target)) + "</code></p>" : "") +
    '<div class="field-actions">' +
    button +
    '</div><div class="settings-watchdog"><p>' +
    esc(
      "持续守护微信 / 飞书·Lark / Telegram / Slack 长连接心跳与异常重连。" +
        (bridge.lastWatchdogAt ? "最近巡检：" + bridge.lastWatchdogAt : "")
    ) +
    "</p>" +
    cfgTag(bridge.watchdogActive ? "看护运行中" : "待机", bridge.watchdogActive ? "ok" : "") +
    "</div></section>"
  );
}

function renderDataTab() {
  return (
    renderUpdatePanel() +
    renderAutostartPanel() +
    '<section class="panel cfg-section settings-data"><div class="cfg-section-head"><h2 class="cfg-section-title">数据导出、引导向导与本地备份</h2>' +
    '<button type="button" class="btn btn-sm" onclick="openOnboardingWizard(true)">重新运行引导向导</button></div>' +
    "<p>所有待办、进展流水、个人长期记忆、助理人格与挂载目录配置均保存在本机 SQLite，支持随时一键导出完整 JSON 备份或 Markdown 清单。</p>" +
    '<div class="field-actions">' +
    '<button type="button" class="btn btn-sm" onclick="exportBackup()">' +
    cfgIcon("ico-download") +
    "导出 SQLite 完整备份</button>" +
    '<button type="button" class="btn btn-sm" onclick="copyWeeklyMarkdown()">' +
    cfgIcon("ico-copy") +
    "复制周会纪要（Markdown）</button>" +
    '<button type="button" class="btn btn-sm" onclick="exportMemoriesMarkdown()">' +
    cfgIcon("ico-download") +
    "导出个人记忆（Markdown）</button></div></section>" +
    '<section class="panel cfg-section settings-danger"><h2 class="cfg-section-title">危险操作：重置为初始基线</h2>' +
    "<p>仅在初始化演示时使用，会清空当前改动并恢复初始 25 项基线任务。</p>" +
    '<div class="field-actions"><button type="button" class="btn btn-sm cfg-danger" onclick="resetSeedData()">重置基线</button></div></section>'
  );
}

// ---------------------------------------------------------------------------
// Data operations
// ---------------------------------------------------------------------------

async function togglePrivacySwitch(key) {
  const on = !settingOn(key);
  const update = key === "auto_update_check";
  try {
    const data = await api("/api/settings", { method: "PATCH", body: JSON.stringify({ [key]: on ? "true" : "false" }) });
    if (isObject(data.settings)) state.settings = data.settings;
    if (isObject(data.engine)) state.engine = data.engine;
    if (update) showToast(on ? "已开启启动时静默检查更新" : "已关闭自动联网检查更新");
    else showToast(on ? "已开启匿名启动次数统计" : "已关闭匿名启动统计（零上报）");
  } catch (e) {
    showToast((update ? "保存更新开关失败：" : "保存隐私开关失败：") + errText(e), 4000);
  }
  redrawSettingsIfShown("data");
}

async function toggleAutostart() {
  if (state.autostartBusy) return;
  const enabled = !(state.autostart || {}).enabled;
  state.autostartBusy = true;
  redrawSettingsIfShown("data");
  try {
    const data = await api("/api/system/autostart", { method: "POST", body: JSON.stringify({ enabled }) });
    if (isObject(data.autostart)) state.autostart = data.autostart;
    showToast(enabled ? "已开启开机自动启动" : "已关闭开机自动启动");
  } catch (e) {
    showToast(errText(e), 4200);
  } finally {
    state.autostartBusy = false;
    redrawSettingsIfShown("data");
  }
}

async function checkForUpdatesNow() {
  if (state.updateChecking || state.updateApplying) return;
  state.updateChecking = true;
  redrawSettingsIfShown("data");
  try {
    const data = await api("/api/system/update/check", { method: "POST", body: "{}" });
    if (isObject(data.update)) {
      state.updateInfo = data.update;
      renderSidebar();
    }
    const info = state.updateInfo || {};
    if (trimText(data.error)) showToast("检查更新失败：" + trimText(data.error), 4500);
    else if (isObject(data.update) && info.updateAvailable) {
      showToast("发现新版本 " + trimText(info.latestVersion) + "，可一键安全升级！", 4500);
    } else showToast("当前已是最新版本", 3000);
  } catch (e) {
    showToast("检查更新失败：" + errText(e));
  } finally {
    state.updateChecking = false;
    redrawSettingsIfShown("data");
  }
}

// After an install the service restarts; the page reloads at its first answer.
function reloadWhenServiceAnswers() {
  setTimeout(() => {
    let asking = false;
    setInterval(async () => {
      if (asking) return;
      asking = true;
      try {
        const res = await fetch("/api/health", { cache: "no-store" });
        if (res.ok) window.location.reload();
      } catch (e) {
        // Still restarting; ask again.
      } finally {
        asking = false;
      }
    }, UPDATE_HEALTH_POLL_MS);
  }, UPDATE_RELOAD_DELAY_MS);
}

async function applyUpdateNow() {
  if (state.updateApplying) return;
  const latest = trimText((state.updateInfo || {}).latestVersion) || "最新版本";
  const question =
    "确定下载并升级到 " + latest + " 吗？\n\n安装包下载后会先校验 SHA-256，校验通过才会安装，完成后程序会自动重启。";
  if (!window.confirm(question)) return;
  state.updateApplying = true;
  redrawSettingsIfShown("data");
  showToast("正在下载新版本安装包并校验 SHA-256，请稍候...", 6000);
  try {
    const data = await api("/api/system/update/apply", { method: "POST", body: "{}" });
    if (isObject(data.update)) state.updateInfo = data.update;
    showToast("校验通过！正在重启到新版本，页面将在几秒后自动刷新...", 8000);
    reloadWhenServiceAnswers();
  } catch (e) {
    state.updateApplying = false;
    showToast("升级失败：" + errText(e), 6000);
  }
  renderSidebar();
  redrawSettingsIfShown("data");
}

async function exportBackup() {
  try {
    const data = await api("/api/export");
    cfgDownload("orvi-backup-" + getLocalDateStr() + ".json", "application/json", JSON.stringify(data, null, 2));
    showToast("已下载完整 JSON 备份");
  } catch (e) {
    showToast(errText(e));
  }
}

function weeklyMarkdown() {
  const out = ["# Orvi · 个人待办与进展（" + getLocalDateStr() + "）", ""];
  for (const quad of ["q1", "q2", "q3", "q4"]) {
    const meta = QUAD_META[quad];
    out.push("## " + meta.code + " · " + meta.title);
    const tasks = list(state.tasks).filter((t) => t.quad === quad);
    if (!tasks.length) out.push("- （无）");
    for (const t of tasks) {
      const done = t.status === "done";
      let line =
        "- " +
        (done ? "[x]" : "[ ]") +
        " [" +
        (t.sector || "") +
        "] **" +
        (t.title || "") +
        "**（" +
        (trimText(t.owner) || "待定") +
        " / " +
        (trimText(t.dueDate) || trimText(t.due) || "待排") +
        " · " +
        (STATUS_LABEL[t.status] || t.status || "") +
        "）";
      const items = list(t.doneItems).filter((x) => trimText(x));
      if (items.length) line += " | 已落地：" + items.join("；");
      const latest = isObject(t.latestUpdate) ? trimText(t.latestUpdate.content) : "";
      if (latest) line += " | 最新进展：" + latest;
      out.push(line);
    }
    out.push("");
  }
  return out.join("\n");
}

async function copyWeeklyMarkdown() {
  const text = weeklyMarkdown();
  if (await cfgCopy(text)) showToast("已复制周会 Markdown 清单");
  else window.prompt("复制以下 Markdown：", text);
}

async function resetSeedData() {
  if (!window.confirm("确定把数据库重置为初始 25 项基线任务吗？当前的待办与进展改动会被清空，且无法撤销。")) return;
  try {
    const data = await api("/api/reset-seed", { method: "POST" });
    state.tasks = list(data.tasks);
    if (isObject(data.stats)) state.stats = data.stats;
    if (Array.isArray(data.recentUpdates)) state.recentUpdates = data.recentUpdates;
    takeAnswerLists(data, ["projects", "sectors"]);
    reconcileSelectedProject();
    populateSectorSelects();
    populateProjectSelects();
    renderAll();
    showToast("已重置为初始 25 项基线");
  } catch (e) {
    showToast(errText(e));
  }
}
