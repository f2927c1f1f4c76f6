// The channels page's Feishu/Lark, Telegram and Slack tabs: the form with its
// guide while a channel is not connected, the connected view with its
// allowlist otherwise, and the configuration, allowlist and disconnect
// requests. Saved credentials never come back into a field; the status only
// says whether one is saved.

const FEISHU_OPEN_HOSTS = { feishu: "open.feishu.cn", lark: "open.larksuite.com" };
const TELEGRAM_PUBLIC_API_BASE = "https://api.telegram.org";

// Per channel: the page's status field, its busy flag and its texts.
const CHANNEL_FORMS = {
  feishu: {
    statusKey: "feishuStatus",
    busyKey: "feishuBusy",
    saveLabel: "保存并启动飞书长连接",
    checkingToast: "正在校验飞书凭据并建立长连接...",
    onlineToast: "飞书长连接已上线！现在可以在飞书里给机器人发消息了",
    clearQuestion: "确定断开并清除已保存的飞书 / Lark App ID 与 Secret 吗？",
    clearedToast: "已断开并清除飞书配置",
    disconnectedToast: "已断开飞书长连接",
  },
  telegram: {
    statusKey: "telegramStatus",
    busyKey: "telegramBusy",
    saveLabel: "保存并启动 Telegram 长轮询",
    checkingToast: "正在校验 Telegram Bot Token 并启动长轮询...",
    onlineToast: "Telegram 通道已上线！现在可以在 Telegram 私聊你的 Bot 了",
    clearQuestion: "确定断开并清除已保存的 Telegram Bot Token 吗？",
    clearedToast: "已断开并清除 Telegram 配置",
    disconnectedToast: "已断开 Telegram 轮询",
  },
  slack: {
    statusKey: "slackStatus",
    busyKey: "slackBusy",
    saveLabel: "保存并启动 Slack Socket Mode",
    checkingToast: "正在校验 Slack 凭据并建立 Socket Mode 长连接...",
    onlineToast: "Slack Socket Mode 已上线！现在可以直接 DM 或在频道 @ 机器人了",
    clearQuestion: "确定断开并清除已保存的 Slack Token 吗？",
    clearedToast: "已断开并清除 Slack 配置",
    disconnectedToast: "已断开 Slack Socket Mode 连接",
  },
};

function channelIdList(v) {
  return list(v)
    .map((x) => trimText(x))
    .filter(Boolean);
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

// The save button changes in place, so the form keeps what was typed.
function markChannelBusy(kind, busy) {
  const form = CHANNEL_FORMS[kind];
  state[form.busyKey] = busy;
  const btn = byId(kind + "-save-btn");
  if (btn) {
    btn.disabled = busy;
    btn.textContent = busy ? "正在校验并连接..." : form.saveLabel;
  }
}

async function submitChannelConfig(kind, body) {
  const form = CHANNEL_FORMS[kind];
  markChannelBusy(kind, true);
  showToast(form.checkingToast);
  try {
    const data = await api("/api/bridge/" + kind + "/config", { method: "POST", body: JSON.stringify(body) });
    if (isObject(data)) state[form.statusKey] = data;
    await refreshBridgeStatus();
    showToast(form.onlineToast, 4500);
  } catch (e) {
    showToast(errText(e), 5000);
    // The channel's last error then shows above its form.
    await refreshBridgeStatus();
  } finally {
    markChannelBusy(kind, false);
    redrawChannelsIfShown();
  }
}

function saveFeishuConfig() {
  if (state.feishuBusy) return;
  const appId = trimText(cfgValue("feishu-app-id"));
  if (!appId) {
    showToast("请填写飞书 App ID");
    return;
  }
  submitChannelConfig("feishu", {
    app_id: appId,
    app_secret: trimText(cfgValue("feishu-app-secret")),
    domain: cfgValue("feishu-domain") === "lark" ? "lark" : "feishu",
    user_id: WECHAT_USER_ID,
    connect: true,
  });
}

function saveTelegramConfig() {
  if (state.telegramBusy) return;
  const token = trimText(cfgValue("telegram-bot-token"));
  if (!token && !(state.telegramStatus || {}).token_set) {
    showToast("请填写 Telegram Bot Token");
    return;
  }
  submitChannelConfig("telegram", {
    bot_token: token,
    api_base: trimText(cfgValue("telegram-api-base")),
    allowed_user_ids: trimText(cfgValue("telegram-allowed-ids")),
    connect: true,
  });
}

function saveSlackConfig() {
  if (state.slackBusy) return;
  const st = state.slackStatus || {};
  const botToken = trimText(cfgValue("slack-bot-token"));
  const appToken = trimText(cfgValue("slack-app-token"));
  if ((!botToken && !st.bot_token_set) || (!appToken && !st.app_token_set)) {
    showToast("请同时填写 Slack Bot Token（xoxb-）与 App Token（xapp-）");
    return;
  }
  submitChannelConfig("slack", {
    bot_token: botToken,
    app_token: appToken,
    allowed_user_ids: trimText(cfgValue("slack-allowed-ids")),
    connect: true,
  });
}

async function disconnectChannel(kind, clear) {
  const form = CHANNEL_FORMS[kind];
  if (clear && !window.confirm(form.clearQuestion)) return;
  try {
    const data = await api("/api/bridge/" + kind + "/disconnect", {
      method: "POST",
      body: JSON.stringify({ clear_config: !!clear }),
    });
    if (isObject(data)) state[form.statusKey] = data;
  } catch (e) {
    showToast(errText(e));
    return;
  }
  await refreshBridgeStatus();
  showToast(clear ? form.clearedToast : form.disconnectedToast);
}

async function saveFeishuAllowlist(reset, text) {
  if (reset && !window.confirm("确定重置飞书主人绑定吗？重置后下一位私聊机器人的飞书账号将自动绑定为新主人。")) return;
  try {
    const data = await api("/api/bridge/feishu/allowlist", {
      method: "POST",
      body: JSON.stringify({ allowed_open_ids: reset ? "" : trimText(text), reset: !!reset }),
    });
    if (isObject(data)) state.feishuStatus = data;
  } catch (e) {
    showToast("更新白名单失败：" + errText(e), 4500);
    return;
  }
  await refreshBridgeStatus();
  showToast(reset ? "已重置飞书主人绑定，请私聊机器人发一条消息完成绑定" : "飞书主人白名单已更新并立即生效", 4000);
}

function saveFeishuAllowlistField() {
  saveFeishuAllowlist(false, cfgValue("feishu-allowed-ids"));
}

// Lets a sender the allowlist turned away talk to the bot from now on.
function allowRejectedFeishuSender() {
  const st = state.feishuStatus || {};
  const ids = channelIdList(st.allowed_open_ids);
  const rejected = trimText(st.last_rejected_open_id);
  if (rejected && !ids.includes(rejected)) ids.push(rejected);
  saveFeishuAllowlist(false, ids.join(", "));
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function channelSaveButton(kind) {
  const form = CHANNEL_FORMS[kind];
  const busy = !!state[form.busyKey];
  return (
    '<button type="button" id="' +
    kind +
    '-save-btn" class="btn btn-primary" onclick="save' +
    kind.charAt(0).toUpperCase() +
    kind.slice(1) +
    'Config()"' +
    (busy ? " disabled" : "") +
    ">" +
    esc(busy ? "正在校验并连接..." : form.saveLabel) +
    "</button>"
  );
}

function channelFormFoot(kind, configured) {
  return (
    '<div class="field-actions cfg-form-foot">' +
    channelSaveButton(kind) +
    (configured
      ? '<button type="button" class="btn btn-sm cfg-danger" onclick="disconnectChannel(' +
        jsArg(kind) +
        ', true)">清除配置</button>'
      : "") +
    "</div>"
  );
}

function channelLastError(st) {
  const text = trimText((st || {}).last_error);
  return text ? '<div class="cfg-alert bad" role="alert">' + esc(text) + "</div>" : "";
}

function channelGuide(title, steps) {
  return (
    '<details class="cfg-guide" open><summary>' +
    esc(title) +
    '</summary><ol class="cfg-guide-steps">' +
    steps.map((s) => "<li>" + s + "</li>").join("") +
    "</ol></details>"
  );
}

function channelConnectedButtons(kind, testTemplate) {
  return (
    '<div class="field-actions">' +
    '<button type="button" class="btn btn-sm" onclick="refreshBridgeStatus()">刷新状态</button>' +
    '<button type="button" class="btn btn-sm" onclick="sendChannelTestPush(' +
    jsArg(kind) +
    ", " +
    jsArg(testTemplate) +
    ')">发送测试消息</button>' +
    '<button type="button" class="btn btn-sm" onclick="disconnectChannel(' +
    jsArg(kind) +
    ', false)">断开连接</button>' +
    '<button type="button" class="btn btn-sm cfg-danger" onclick="disconnectChannel(' +
    jsArg(kind) +
    ', true)">清除凭据</button></div>'
  );
}

function channelTimes(st) {
  return (
    cfgLine("连接时间：", fmtTime(st.connected_at) || "刚刚") +
    (st.last_message_at ? cfgLine("最近消息：", fmtTime(st.last_message_at)) : "")
  );
}

function channelSecretLabel(label, saved, savedNote) {
  return label + (saved ? savedNote : " *");
}

function renderFeishuTab() {
  const st = state.feishuStatus || {};
  const lark = st.domain === "lark";
  const head = channelTabHead(
    "飞书 / Lark（WebSocket 长连接）",
    channelStateTag(st),
    "官方事件长连接直连本机，无需公网域名；机器人回复带确认、撤销与记忆按钮的卡片。"
  );
  if (st.status === "connected") {
    const ids = channelIdList(st.allowed_open_ids);
    let html =
      '<ul class="cfg-lines">' +
      cfgLine("连接状态：", "WebSocket 长连接在线（零穿透直连本机）", "ok") +
      cfgLine("应用 ID：", (trimText(st.app_id_masked) || trimText(st.app_id)) + (lark ? "（Lark 国际版）" : "（飞书中国版）")) +
      channelTimes(st) +
      cfgLine("主人白名单：", ids.length ? ids.join(" · ") : "尚未绑定（私聊机器人发一条消息将自动绑定为主人）") +
      cfgLine(
        "主动推送：",
        st.has_push_target ? "已记录会话目标，可接收晨报与提醒" : "私聊机器人发一条消息即可解锁主动推送"
      ) +
      "</ul>";
    const rejected = trimText(st.last_rejected_open_id);
    if (rejected) {
      html +=
        '<div class="cfg-alert warn feishu-rejected"><div><strong>拦截了未在白名单的飞书消息</strong><p>' +
        esc("Open ID：" + rejected + (st.last_rejected_at ? " · " + fmtTime(st.last_rejected_at) : "")) +
        "</p><p>若这是你本人账号，点击右侧按钮即可立即放行，无需重启。</p></div>" +
        '<button type="button" class="btn btn-sm btn-primary" onclick="allowRejectedFeishuSender()">设为允许的主人</button></div>';
    }
    html +=
      '<details class="cfg-guide feishu-allowlist"><summary>管理主人白名单（allowed_open_ids）与重新绑定</summary>' +
      cfgField(
        "允许对话的飞书 Open ID（多个用逗号分隔）",
        '<input id="feishu-allowed-ids" type="text" data-keep autocomplete="off" spellcheck="false" placeholder="例如 ou_xxxxxxxx, ou_yyyyyyyy" value="' +
          esc(ids.join(", ")) +
          '">'
      ) +
      '<div class="field-actions"><button type="button" class="btn btn-sm btn-primary" onclick="saveFeishuAllowlistField()">保存白名单</button>' +
      '<button type="button" class="btn btn-sm" onclick="saveFeishuAllowlist(true)">重置主人绑定</button></div></details>' +
      channelConnectedButtons("feishu", "{bot} 飞书通道连接正常");
    return '<section class="panel cfg-section channel-tab" data-channel="feishu">' + head + html + "</section>";
  }
  const secretSet = !!st.secret_set;
  const form =
    channelLastError(st) +
    '<div class="form-grid">' +
    cfgField(
      "飞书 App ID *",
      '<input id="feishu-app-id" type="text" data-keep required autocomplete="off" spellcheck="false" placeholder="例如 cli_a1b2c3d4e5f6" value="' +
        esc(trimText(st.app_id)) +
        '">'
    ) +
    cfgField(
      "版本",
      '<select id="feishu-domain" data-keep>' +
        cfgOptions(
          [
            ["feishu", "飞书中国版（" + FEISHU_OPEN_HOSTS.feishu + "）"],
            ["lark", "Lark 国际版（" + FEISHU_OPEN_HOSTS.lark + "）"],
          ],
          lark ? "lark" : "feishu"
        ) +
        "</select>"
    ) +
    cfgField(
      channelSecretLabel("飞书 App Secret", secretSet, "（已保存，留空沿用）"),
      cfgSecretInput(
        "feishu-app-secret",
        secretSet ? "留空保持已保存 Secret" : "填入 App Secret（仅存本机 0600 权限文件）",
        secretSet ? "" : "required"
      )
    ) +
    "</div>" +
    channelFormFoot("feishu", !!st.configured) +
    channelGuide("3 步开启飞书自建应用（2 分钟 · 无需公网域名）", [
      "在飞书开放平台（" +
        esc(FEISHU_OPEN_HOSTS.feishu) +
        "）创建企业自建应用，在「凭证与基础信息」复制 <code>App ID</code> 与 <code>App Secret</code>。",
      "在「添加应用能力」启用机器人；再到「权限管理」用「批量导入/导出权限」粘贴下方权限 JSON。",
      "在「事件与回调」选择使用长连接接收事件，添加事件 <code>im.message.receive_v1</code>，然后发布版本。",
    ]) +
    renderFeishuPermissionsBlock();
  return '<section class="panel cfg-section channel-tab" data-channel="feishu">' + head + form + "</section>";
}

function renderTelegramTab() {
  const st = state.telegramStatus || {};
  const head = channelTabHead(
    "Telegram Bot（官方 Bot API 长轮询）",
    channelStateTag(st),
    "本机主动长轮询 Telegram Bot API，零公网暴露；私聊 Bot 即可发文字、语音条、图片与 PDF。"
  );
  const ids = channelIdList(st.allowed_user_ids);
  if (st.status === "connected") {
    const html =
      '<ul class="cfg-lines">' +
      cfgLine("连接状态：", "官方 Bot API 长轮询在线（零公网暴露直连本机）", "ok") +
      cfgLine("机器人账号：", "@" + (trimText(st.bot_username) || "bot") + "（Token: " + trimText(st.token_masked) + "）") +
      cfgLine("Owner 白名单：", ids.length ? ids.join(", ") : "首次私聊自动锁定主人 User ID") +
      channelTimes(st) +
      cfgLine(
        "主动推送：",
        st.has_push_target
          ? "已记录会话，可接收每日简报与主动提醒"
          : "在 Telegram 私聊机器人发一条消息即可解锁主动推送"
      ) +
      "</ul>" +
      channelConnectedButtons("telegram", "{bot} Telegram channel is online.");
    return '<section class="panel cfg-section channel-tab" data-channel="telegram">' + head + html + "</section>";
  }
  const tokenSet = !!st.token_set;
  const base = trimText(st.api_base);
  const form =
    channelLastError(st) +
    '<div class="form-grid">' +
    cfgField(
      channelSecretLabel("Telegram Bot Token", tokenSet, "（已保存，留空沿用）"),
      cfgSecretInput(
        "telegram-bot-token",
        tokenSet ? "留空保持已保存 Token" : "在 @BotFather 创建 Bot 后获得，例如 123456789:AAH...",
        tokenSet ? "" : "required"
      )
    ) +
    cfgField(
      "Owner User ID 白名单（推荐填写）",
      '<input id="telegram-allowed-ids" type="text" data-keep autocomplete="off" spellcheck="false" placeholder="例如 123456789（留空则锁定首次私聊者）" value="' +
        esc(ids.join(", ")) +
        '">'
    ) +
    cfgField(
      "自定义 API Base（可选）",
      '<input id="telegram-api-base" type="text" data-keep autocomplete="off" spellcheck="false" placeholder="默认 ' +
        esc(TELEGRAM_PUBLIC_API_BASE) +
        '" value="' +
        esc(base === TELEGRAM_PUBLIC_API_BASE ? "" : base) +
        '">'
    ) +
    "</div>" +
    channelFormFoot("telegram", !!st.configured) +
    channelGuide("3 步接入 Telegram Bot（1 分钟 · 无需公网域名）", [
      "在 Telegram 找到 @BotFather，发送 <code>/newbot</code> 创建机器人并复制 <code>Bot Token</code>。",
      "（可选）私聊 @userinfobot 获取你的数字 <code>User ID</code> 填入白名单；不填则第一位私聊者自动绑定为主人。",
      "保存后在 Telegram 私聊你的 Bot，发送文字、语音条、图片或 PDF 即可。",
    ]);
  return '<section class="panel cfg-section channel-tab" data-channel="telegram">' + head + form + "</section>";
}

function renderSlackTab() {
  const st = state.slackStatus || {};
  const head = channelTabHead(
    "Slack（Socket Mode 长连接）",
    channelStateTag(st),
    "Socket Mode 长连接直连本机，零公网 Webhook；支持 DM、频道 @ 与 Block Kit 确认按钮。"
  );
  const ids = channelIdList(st.allowed_user_ids);
  if (st.status === "connected") {
    const html =
      '<ul class="cfg-lines">' +
      cfgLine("连接状态：", "Slack Socket Mode 长连接在线（零公网 Webhook）", "ok") +
      cfgLine(
        "工作区 / 机器人：",
        (trimText(st.team_name) || "Slack Workspace") +
          " · @" +
          (trimText(st.bot_name) || "bot") +
          (trimText(st.bot_user_id) ? "（" + trimText(st.bot_user_id) + "）" : "")
      ) +
      cfgLine("Owner 白名单：", ids.length ? ids.join(", ") : "首次 DM 自动锁定主人 Member ID") +
      channelTimes(st) +
      cfgLine(
        "主动推送：",
        st.has_push_target
          ? "已记录 DM 会话，可接收每日简报与主动提醒"
          : "在 Slack 私聊（DM）机器人发一条消息即可解锁主动推送"
      ) +
      "</ul>" +
      channelConnectedButtons("slack", "{bot} Slack Socket Mode is online.");
    return '<section class="panel cfg-section channel-tab" data-channel="slack">' + head + html + "</section>";
  }
  const botSet = !!st.bot_token_set;
  const appSet = !!st.app_token_set;
  const form =
    channelLastError(st) +
    '<div class="form-grid">' +
    cfgField(
      channelSecretLabel("Bot User OAuth Token（xoxb-）", botSet, "（已保存，留空沿用）"),
      cfgSecretInput("slack-bot-token", botSet ? "留空保持已保存 Bot Token" : "xoxb- 开头的 Bot User OAuth Token", botSet ? "" : "required")
    ) +
    cfgField(
      channelSecretLabel("App-Level Token（xapp-）", appSet, "（已保存，留空沿用）"),
      cfgSecretInput(
        "slack-app-token",
        appSet ? "留空保持已保存 App Token" : "xapp- 开头的 App-Level Token（需 connections:write）",
        appSet ? "" : "required"
      )
    ) +
    cfgField(
      "Owner Slack Member ID 白名单（可选）",
      '<input id="slack-allowed-ids" type="text" data-keep autocomplete="off" spellcheck="false" placeholder="例如 U01234567（留空则锁定首次 DM 的成员）" value="' +
        esc(ids.join(", ")) +
        '">'
    ) +
    "</div>" +
    channelFormFoot("slack", !!st.configured) +
    channelGuide("3 步接入 Slack Socket Mode（2 分钟 · 无需公网域名）", [
      "在 Slack 应用后台（api.slack.com/apps）创建应用，开启 Socket Mode，并生成带 <code>connections:write</code> 的 App-Level Token。",
      "在 OAuth &amp; Permissions 添加 Bot 权限 <code>chat:write</code>、<code>im:history</code>、<code>im:read</code>、<code>app_mentions:read</code>、<code>files:read</code>，安装到工作区并复制 Bot Token。",
      "在 Event Subscriptions 订阅 <code>message.im</code> 与 <code>app_mention</code>，并开启 Interactivity &amp; Shortcuts 以使用按钮。",
    ]);
  return '<section class="panel cfg-section channel-tab" data-channel="slack">' + head + form + "</section>";
}
