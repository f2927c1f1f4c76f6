// The channels page: the built-in channel engine (start, stop, restart), the
// overview of the four channels with the push desk, and one tab per channel
// (WeChat bound by QR code; Feishu/Lark, Telegram and Slack configured by
// form, see channel_forms.js). It talks only to the service's /api/bridge/
// routes; every answer is a status record that replaces the page's copy.

// The system's one owner, whom every WeChat binding names.
const WECHAT_USER_ID = "ilvo";
const WECHAT_POLL_MS = 2000;

const FEISHU_PERMISSIONS_JSON = JSON.stringify(
  {
    scopes: {
      tenant: [
        "im:chat",
        "im:chat:readonly",
        "im:message",
        "im:message.p2p_msg:readonly",
        "im:message.group_at_msg:readonly",
        "im:message:send_as_bot",
        "im:resource",
        "cardkit:card:write",
        "contact:user.employee_id:readonly",
        "calendar:calendar:readonly",
        "calendar:calendar.event:read",
        "calendar:calendar.free_busy:read",
        "docx:document:readonly",
        "wiki:wiki:readonly",
        "drive:drive:readonly",
        "bitable:app:readonly",
      ],
      user: [
        "offline_access",
        "calendar:calendar:readonly",
        "calendar:calendar.event:read",
        "calendar:calendar.free_busy:read",
        "docx:document:readonly",
        "wiki:wiki:readonly",
        "drive:drive:readonly",
        "bitable:app:readonly",
        "im:chat:readonly",
        "im:message:readonly",
      ],
    },
  },
  null,
  2
);

const CHANNEL_PUSH_TARGETS = [
  ["all", "全部已连通道（微信 / 飞书 / Telegram / Slack）"],
  ["wechat", "仅发微信"],
  ["feishu", "仅发飞书 / Lark"],
  ["telegram", "仅发 Telegram"],
  ["slack", "仅发 Slack"],
];

// ---------------------------------------------------------------------------
// Reading the statuses
// ---------------------------------------------------------------------------

// A channel's own status read; a failure leaves it empty, without a message.
async function readChannelStatus(url) {
  try {
    const data = await api(url);
    return isObject(data) ? data : null;
  } catch (e) {
    return null;
  }
}

function wechatStatusURL() {
  return "/api/bridge/wechat/status?user_id=" + encodeURIComponent(WECHAT_USER_ID);
}

function redrawChannelsIfShown() {
  if (state.currentPage === "channels") renderMainStage();
}

async function refreshBridgeStatus() {
  try {
    const data = await api("/api/bridge/status");
    state.bridge = isObject(data.bridge) ? data.bridge : null;
  } catch (e) {
    showToast("获取通道桥状态失败：" + errText(e));
    renderSidebar();
    redrawChannelsIfShown();
    return;
  }
  // A stopped engine answers for no channel; what the page holds stays.
  if (state.bridge && state.bridge.reachable) {
    state.wechatBind = await readChannelStatus(wechatStatusURL());
    state.feishuStatus = await readChannelStatus("/api/bridge/feishu/status");
    state.telegramStatus = await readChannelStatus("/api/bridge/telegram/status");
    state.slackStatus = await readChannelStatus("/api/bridge/slack/status");
  }
  renderSidebar();
  redrawChannelsIfShown();
}

// ---------------------------------------------------------------------------
// The engine and pushes
// ---------------------------------------------------------------------------

async function controlBridge(action) {
  try {
    const data = await api("/api/bridge/" + action, { method: "POST" });
    if (isObject(data.bridge)) state.bridge = data.bridge;
  } catch (e) {
    showToast(errText(e), 4000);
    renderSidebar();
    redrawChannelsIfShown();
    return;
  }
  // The channels came up or went down with the engine.
  await refreshBridgeStatus();
  showToast(action === "stop" ? "orvi-bridge 已停止" : "orvi-bridge 已就绪");
}

async function sendQuickChannelPush(channel, text) {
  try {
    const data = await api("/api/bridge/send", {
      method: "POST",
      body: JSON.stringify({ channel: channel || "all", text: String(text == null ? "" : text) }),
    });
    const sent = data.sentCount === undefined || data.sentCount === null ? 1 : Number(data.sentCount) || 0;
    showToast("推送成功（已送达 " + sent + " 个通道）", 3200);
    return true;
  } catch (e) {
    showToast("推送失败：" + errText(e), 4200);
    return false;
  }
}

async function sendChannelDeskPush() {
  const text = trimText(cfgValue("channel-push-text"));
  if (!text) {
    showToast("请输入要发送的消息内容");
    return;
  }
  const target = cfgValue("channel-push-target") || "all";
  if (await sendQuickChannelPush(target, text)) {
    const field = byId("channel-push-text");
    if (field) field.value = "";
  }
}

function sendChannelTestPush(channel, template) {
  sendQuickChannelPush(channel, template.replace("{bot}", getBotIdentity().botName));
}

// ---------------------------------------------------------------------------
// WeChat binding
// ---------------------------------------------------------------------------

// Counts polls, so that an answer arriving after its poll was stopped (the
// owner left, unbound or asked for a new code) is dropped.
let wechatPollGeneration = 0;

async function startWechatBind() {
  showToast("正在向腾讯 iLink 申请微信绑定二维码...");
  try {
    const data = await api("/api/bridge/wechat/bind", {
      method: "POST",
      body: JSON.stringify({ user_id: WECHAT_USER_ID }),
    });
    state.wechatBind = isObject(data) ? data : null;
  } catch (e) {
    showToast("启动微信绑定失败：" + errText(e), 4500);
    return;
  }
  redrawChannelsIfShown();
  startWechatBindPoll();
}

function stopWechatBindPoll() {
  wechatPollGeneration++;
  if (state.wechatPollTimer) {
    clearInterval(state.wechatPollTimer);
    state.wechatPollTimer = null;
  }
}

function startWechatBindPoll() {
  stopWechatBindPoll();
  const generation = wechatPollGeneration;
  let asking = false;
  state.wechatPollTimer = setInterval(async () => {
    if (state.currentPage !== "channels") {
      stopWechatBindPoll();
      return;
    }
    if (asking) return;
    asking = true;
    let data = null;
    try {
      data = await api(wechatStatusURL());
    } catch (e) {
      // A lost poll is asked again at the next tick.
      data = null;
    } finally {
      asking = false;
    }
    if (!data || generation !== wechatPollGeneration) return;
    state.wechatBind = data;
    const status = String(data.status || "");
    if (status === "connected" || status === "expired" || status === "error") {
      stopWechatBindPoll();
      if (status === "connected") showToast("微信通道绑定成功，现在可以直接微信发消息给 Orvi！", 4500);
      refreshBridgeStatus();
      return;
    }
    redrawChannelsIfShown();
  }, WECHAT_POLL_MS);
}

async function unbindWechat() {
  if (!window.confirm("确定解绑本机 Orvi 的微信通道吗？")) return;
  try {
    await api("/api/bridge/wechat/unbind", { method: "POST", body: JSON.stringify({ user_id: WECHAT_USER_ID }) });
  } catch (e) {
    showToast(errText(e));
    return;
  }
  state.wechatBind = null;
  stopWechatBindPoll();
  await refreshBridgeStatus();
  showToast("已解绑微信通道");
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

function setChannelsTab(tab) {
  state.channelsTab = tab === "overview" || CHANNEL_TABS.includes(tab) ? tab : "overview";
  syncURL(false);
  renderMainStage();
}

function channelStateTag(status) {
  const s = (status || {}).status;
  if (s === "connected") return cfgTag("已在线", "ok");
  if (s === "connecting") return cfgTag("连接中", "busy");
  if (s === "error") return cfgTag("连接异常", "bad");
  return cfgTag("可用通道", "");
}

function wechatConnected() {
  return !!(state.wechatBind && state.wechatBind.status === "connected");
}

function channelDot(status) {
  const s = (status || {}).status;
  if (s === "connected") return "ok";
  if (s === "error") return "bad";
  return "";
}

function bridgeConnectedCount() {
  return Number((state.bridge || {}).connectedCount) || 0;
}

function renderChannelsPage(stage) {
  const bridge = state.bridge || {};
  const reachable = !!bridge.reachable;
  const bot = getBotIdentity().botName;
  const sub =
    esc(
      "内置于 " +
        bot +
        " 单二进制进程 · 微信 + 飞书/Lark + Telegram + Slack · 在线通道 " +
        bridgeConnectedCount() +
        " 个"
    ) + (bridge.watchdogActive ? esc(" · 常驻守护中") : "");
  const actions = reachable
    ? '<button type="button" class="btn btn-sm" onclick="controlBridge(\'restart\')">' +
      cfgIcon("ico-undo") +
      '重启通道</button><button type="button" class="btn btn-sm" onclick="controlBridge(\'stop\')">' +
      cfgIcon("ico-stop") +
      "停止</button>"
    : '<button type="button" class="btn btn-primary btn-sm" onclick="controlBridge(\'start\')">' +
      cfgIcon("ico-spark") +
      "启动多通道引擎</button>";
  const banner = cfgBanner({
    icon: "ico-link",
    title: "orvi-bridge 内置多通道引擎",
    tag: reachable ? cfgTag("运行中", "ok") : cfgTag("未启动", "warn"),
    subHtml: sub,
    actions,
  });
  const rail = cfgRail(
    "消息通道",
    [
      { id: "overview", label: "总览与发信台", badge: bridgeConnectedCount() },
      { id: "wechat", label: "微信 iLink", dot: channelDot(state.wechatBind) },
      { id: "feishu", label: "飞书 / Lark", dot: channelDot(state.feishuStatus) },
      { id: "telegram", label: "Telegram", dot: channelDot(state.telegramStatus) },
      { id: "slack", label: "Slack", dot: channelDot(state.slackStatus) },
    ],
    state.channelsTab,
    "setChannelsTab"
  );
  const drawers = {
    wechat: renderWechatTab,
    feishu: renderFeishuTab,
    telegram: renderTelegramTab,
    slack: renderSlackTab,
  };
  const content = (drawers[state.channelsTab] || renderChannelsOverview)();
  cfgDraw(
    stage,
    '<div class="cfg-page channels-page">' +
      banner +
      '<div class="cfg-layout">' +
      rail +
      '<div class="cfg-content">' +
      content +
      "</div></div></div>"
  );
}

function channelOverviewCard(tab, title, tag, desc) {
  return (
    '<button type="button" class="panel cfg-card channel-card" data-channel="' +
    esc(tab) +
    '" onclick="setChannelsTab(' +
    jsArg(tab) +
    ')"><span class="cfg-card-head"><span class="cfg-card-title">' +
    esc(title) +
    "</span>" +
    tag +
    '</span><span class="cfg-card-desc">' +
    esc(desc) +
    '</span><span class="cfg-card-link">进入配置 →</span></button>'
  );
}

function renderChannelsOverview() {
  const s = state.settings || {};
  const cards =
    channelOverviewCard(
      "wechat",
      "微信（WeChat iLink）",
      wechatConnected() ? cfgTag("已连接", "ok") : cfgTag("未连接", ""),
      "本机主动长轮询，手机微信发来的文字、图片与文件直达这台电脑。"
    ) +
    channelOverviewCard(
      "feishu",
      "飞书 / Lark",
      channelStateTag(state.feishuStatus),
      "官方 WebSocket 长连接，支持中国版与 Lark 国际版，带 Card 2.0 确认按钮。"
    ) +
    channelOverviewCard(
      "telegram",
      "Telegram Bot",
      channelStateTag(state.telegramStatus),
      "官方 Bot API 长轮询，零公网暴露；支持语音条、图片、PDF 与内联确认按钮。"
    ) +
    channelOverviewCard(
      "slack",
      "Slack（Socket Mode）",
      channelStateTag(state.slackStatus),
      "官方 Socket Mode 长连接，零公网 Webhook；支持 DM、频道 @ 与 Block Kit 按钮。"
    );
  const pushOn = s.channel_push_enabled !== "false";
  const target = trimText(s.channel_push_target) || "all";
  const morning = trimText(s.morning_remind_time) || "08:30";
  return (
    '<div class="cfg-cards channel-cards">' +
    cards +
    '</div><section class="panel cfg-section channel-desk"><div class="cfg-section-head">' +
    '<h2 class="cfg-section-title">主动消息发信台（多通道直发测试）</h2>' +
    '<button type="button" class="btn btn-ghost btn-sm" onclick="openSettingsTab(\'proactive\')">推送规则设置</button>' +
    '</div><div class="channel-desk-row">' +
    '<select id="channel-push-target" data-keep aria-label="推送目标通道">' +
    cfgOptions(CHANNEL_PUSH_TARGETS, "all") +
    '</select><input id="channel-push-text" type="text" data-keep autocomplete="off" aria-label="推送消息内容" ' +
    'placeholder="输入消息内容，例如：测试从本机工作台向手机推送通知...">' +
    '<button type="button" class="btn btn-primary" onclick="sendChannelDeskPush()">' +
    cfgIcon("ico-send") +
    "立即发送</button></div></section>" +
    '<div class="cfg-notes">' +
    '<div class="panel cfg-note"><h3 class="cfg-note-title">主动外发推送</h3><p>' +
    esc(
      "状态：" +
        (pushOn ? "已开启" : "已关闭") +
        " · 目标：" +
        target +
        "（每日 " +
        morning +
        " 晨报与提醒触达）。"
    ) +
    "</p></div>" +
    '<div class="panel cfg-note"><h3 class="cfg-note-title">手机语音条转写</h3><p>' +
    "微信、飞书、Telegram 与 Slack 发来的语音条都在本机转写成文字，再交给助理处理。</p></div>" +
    '<div class="panel cfg-note"><h3 class="cfg-note-title">网页实时同步</h3><p>' +
    "任意通道触发的新增事项、进展或记忆通过 SSE <code>/api/events</code> 实时刷新到网页看板。</p></div>" +
    "</div>"
  );
}

function channelTabHead(title, tag, descHtml) {
  return (
    '<div class="cfg-tab-head"><div class="cfg-tab-title"><h2 class="cfg-section-title">' +
    esc(title) +
    "</h2>" +
    tag +
    '</div><p class="cfg-tab-desc">' +
    descHtml +
    "</p></div>"
  );
}

function renderWechatTab() {
  const bot = getBotIdentity().botName;
  const w = state.wechatBind || {};
  const head = channelTabHead(
    "微信（WeChat iLink 本地长轮询）",
    wechatConnected() ? cfgTag("已连接", "ok") : cfgTag("可用通道", ""),
    esc(
      "腾讯官方 iLink 长轮询协议，扫码绑定后在手机微信直接发文字或图片文件给本机 " +
        bot +
        "，自动维护待办、记忆与提醒，数据 100% 留存本机。"
    )
  );
  const qr = isObject(w.qr) ? w.qr : null;
  const image = qr ? String(qr.image || "") : "";
  let body;
  if (w.status === "connected") {
    body =
      '<ul class="cfg-lines">' +
      cfgLine("连接状态：", "已在线（长轮询直连本机 " + bot + "）", "ok") +
      cfgLine("绑定时间：", fmtTime(w.connected_at) || "已建立") +
      cfgLine("最近心跳：", fmtTime(w.last_poll_at) || "正常轮询中") +
      '</ul><div class="field-actions">' +
      '<button type="button" class="btn btn-sm" onclick="refreshBridgeStatus()">刷新状态</button>' +
      '<button type="button" class="btn btn-sm" onclick="sendChannelTestPush(\'wechat\', \'{bot} 微信通道连接正常\')">发送测试消息</button>' +
      '<button type="button" class="btn btn-sm cfg-danger" onclick="unbindWechat()">解绑微信</button></div>';
  } else if (w.status === "scanning" && image.startsWith("data:image/")) {
    const seconds = qr.expires_in_s === undefined || qr.expires_in_s === null ? 480 : Number(qr.expires_in_s) || 0;
    body =
      '<div class="wechat-qr"><img class="wechat-qr-image" src="' +
      esc(image) +
      '" alt="微信绑定二维码"><div class="wechat-qr-text"><strong>' +
      esc("请用微信扫一扫绑定到本机 " + bot) +
      "</strong><p>" +
      esc("二维码约 " + seconds + " 秒有效，扫码确认后自动刷新状态（单微信号同一时刻仅限绑一处）。") +
      "</p></div></div>";
  } else {
    let now = "未绑定";
    if (w.status === "expired") now = "登录已过期，请重新扫码";
    else if (w.status === "error") now = "异常：" + trimText(w.last_error);
    body =
      '<ul class="cfg-lines">' +
      cfgLine("当前状态：", now, w.status === "error" || w.status === "expired" ? "bad" : "") +
      cfgLine("本地通道：", "仅本机主动长轮询，无需公网域名或内网穿透") +
      '</ul><div class="field-actions">' +
      '<button type="button" class="btn btn-primary btn-sm" onclick="startWechatBind()">生成微信绑定二维码</button>' +
      '<button type="button" class="btn btn-sm" onclick="refreshBridgeStatus()">刷新</button></div>';
  }
  return '<section class="panel cfg-section channel-tab" data-channel="wechat">' + head + body + "</section>";
}

function renderFeishuPermissionsBlock() {
  return (
    '<div class="feishu-perms"><div class="feishu-perms-head"><strong>批量导入权限 JSON</strong>' +
    '<span class="cfg-hint">（一次开通机器人消息、日历、云文档、知识库与多维表格）</span>' +
    '<button type="button" class="btn btn-sm" onclick="copyFeishuPermissionsJSON()">' +
    cfgIcon("ico-copy") +
    "一键复制飞书权限 JSON</button></div>" +
    "<details><summary>展开查看完整权限 JSON（可直接粘贴至飞书「批量导入/导出权限」）</summary>" +
    '<pre class="feishu-perms-json">' +
    esc(FEISHU_PERMISSIONS_JSON) +
    "</pre></details></div>"
  );
}

async function copyFeishuPermissionsJSON() {
  if (await cfgCopy(FEISHU_PERMISSIONS_JSON)) {
    showToast("已复制飞书权限 JSON，请前往「飞书开放平台 → 权限管理 → 批量导入/导出权限」粘贴导入", 4600);
  } else {
    showToast("复制失败，请展开下方 JSON 手动复制", 3800);
  }
}
