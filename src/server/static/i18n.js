"use strict";

// Interface dictionary: the shell, the assistant pane and the settings
// headings in two languages, plus language and theme switching. Loaded before
// the main script, which calls into it once the settings have arrived.
var ORVI_I18N = {
  lang: "zh-CN",

  dict: {
    "zh-CN": {
      "brand.sub": "本地私密助理",

      "nav.group.daily": "日常工作",
      "nav.group.knowledge": "助理知识",
      "nav.group.system": "连接与系统",
      "nav.overview": "全局工作台",
      "nav.tasks": "待办事项",
      "nav.projects": "项目",
      "nav.review": "进展复盘",
      "nav.graph": "知识图谱",
      "nav.notes": "资料收纳",
      "nav.memory": "记忆与图谱",
      "nav.mounts": "挂载资料",
      "nav.channels": "通道桥接",
      "nav.apps": "应用连接",
      "nav.settings": "系统设置",
      "nav.collapse": "收起侧栏",

      "cmd.placeholder": "说一句或输入指令（⌘K，输入 @ 可精准引用应用/记忆/资料/待办）...",
      "cmd.listening": "正在聆听...",
      "cmd.send": "发送",
      "cmd.thinking": "思考中...",

      "top.new_task": "新建事项",
      "top.assistant": "助理对话",
      "top.theme_toggle": "切换浅色 / 深色主题",
      "top.lang_toggle": "切换中文 / English",

      "pane.sub": "网页 · 微信 · 飞书消息同步，支持语音直聊",
      "pane.q_focus": "今日重点",
      "pane.q_blockers": "排查卡点",
      "pane.q_mention": "@ 引用上下文",
      "pane.new_topic": "新话题",
      "pane.voice": "语音",
      "pane.attach": "附件",
      "pane.placeholder": "直接和 {bot} 对话（Enter 发送，输入 @ 引用应用/记忆/资料/待办）...",

      "status.open": "待办",
      "status.in_progress": "推进中",
      "status.blocked": "卡点阻塞",
      "status.done": "已完成",
      "status.frozen": "已冻结",

      "mem.rule": "原则与红线",
      "mem.people": "人物与角色",
      "mem.preference": "个人偏好",
      "mem.context": "业务背景",
      "mem.decision": "关键决策",
      "mem.all": "全部记忆",

      "tasks.matrix": "四象限",
      "tasks.timeboard": "时间看板",
      "tasks.priority": "优先级列表",
      "tasks.sectors": "按板块",
      "tasks.projects": "按项目",
      "tasks.all_sectors": "全部板块",
      "tasks.all_projects": "全部项目",
      "tasks.no_project": "独立事项",
      "tasks.all_status": "全部状态",
      "tasks.active_only": "仅看未完成",
      "tasks.search_ph": "搜索事项、负责人或板块...",
      "tasks.compact": "紧凑",
      "tasks.detail": "详细",

      "review.title": "进展复盘",
      "review.tab.feed": "进展流水",
      "review.tab.entities": "实体图谱",
      "review.tab.notes": "会议纪要",
      "review.copy_md": "复制 Markdown",
      "review.gen_brief": "生成简报",

      "settings.title": "系统设置",
      "settings.sub": "人格、引擎、语音、推送与数据，全部保存在本机",
      "settings.groups": "设置分组",
      "settings.tab.persona": "人格与外观",
      "settings.tab.engine": "推理引擎",
      "settings.tab.voice": "语音识别",
      "settings.tab.proactive": "巡检与推送",
      "settings.tab.sectors": "业务板块",
      "settings.tab.data": "数据与维护",
      "settings.lang_label": "界面语言",
      "settings.lang_auto": "跟随浏览器",
      "settings.lang_zh": "简体中文",
      "settings.lang_en": "English",
      "settings.theme_label": "界面主题",
      "settings.theme_light": "浅色模式",
      "settings.theme_dark": "深色模式（Dark · Tormel 绿）",
      "settings.theme_system": "跟随系统",
      "settings.save_persona": "保存人格与外观",
      "settings.autostart_title": "开机自启",
      "settings.autostart_on": "已开启自启",
      "settings.autostart_off": "未开启自启",
      "settings.autostart_enable": "一键开启开机自启",
      "settings.autostart_disable": "关闭开机自启",

      "toast.lang_changed": "界面语言已切换",
      "toast.theme_changed": "主题已切换"
    },

    "en-US": {
      "brand.sub": "Local AI Assistant",

      "nav.group.daily": "WORKSPACE",
      "nav.group.knowledge": "SECOND BRAIN",
      "nav.group.system": "CONNECT & SYSTEM",
      "nav.overview": "Overview",
      "nav.tasks": "Tasks",
      "nav.projects": "Projects",
      "nav.review": "Review",
      "nav.graph": "Knowledge Graph",
      "nav.notes": "Inbox & Vault",
      "nav.memory": "Memory & Graph",
      "nav.mounts": "Local Docs",
      "nav.channels": "IM Channels",
      "nav.apps": "MCP Apps",
      "nav.settings": "Settings",
      "nav.collapse": "Collapse",

      "cmd.placeholder": "Ask or command (⌘K, type @ to reference apps, memories, docs or tasks)...",
      "cmd.listening": "Listening...",
      "cmd.send": "Send",
      "cmd.thinking": "Thinking...",

      "top.new_task": "New Task",
      "top.assistant": "Assistant",
      "top.theme_toggle": "Toggle Light / Dark Theme",
      "top.lang_toggle": "Switch Chinese / English",

      "pane.sub": "Synced across Web, WeChat & Feishu · Voice ready",
      "pane.q_focus": "Top Priorities",
      "pane.q_blockers": "Find Blockers",
      "pane.q_mention": "@ Context",
      "pane.new_topic": "New Topic",
      "pane.voice": "Voice",
      "pane.attach": "Attach",
      "pane.placeholder": "Chat with {bot} (Enter to send, type @ to attach context)...",

      "status.open": "Open",
      "status.in_progress": "In Progress",
      "status.blocked": "Blocked",
      "status.done": "Done",
      "status.frozen": "Frozen",

      "mem.rule": "Principles",
      "mem.people": "People & Roles",
      "mem.preference": "Preferences",
      "mem.context": "Business Context",
      "mem.decision": "Key Decisions",
      "mem.all": "All Memories",

      "tasks.matrix": "Matrix",
      "tasks.timeboard": "Timeboard",
      "tasks.priority": "Priority List",
      "tasks.sectors": "By Sector",
      "tasks.projects": "By Project",
      "tasks.all_sectors": "All Sectors",
      "tasks.all_projects": "All Projects",
      "tasks.no_project": "No Project",
      "tasks.all_status": "All Statuses",
      "tasks.active_only": "Active Only",
      "tasks.search_ph": "Search tasks, owners or sectors...",
      "tasks.compact": "Compact",
      "tasks.detail": "Detailed",

      "review.title": "Review",
      "review.tab.feed": "Timeline",
      "review.tab.entities": "Entities",
      "review.tab.notes": "Notes",
      "review.copy_md": "Copy Markdown",
      "review.gen_brief": "Generate Brief",

      "settings.title": "Settings",
      "settings.sub": "Persona, engine, voice, pushes and data, all kept on this machine",
      "settings.groups": "Sections",
      "settings.tab.persona": "Persona & Look",
      "settings.tab.engine": "AI Engine",
      "settings.tab.voice": "Speech",
      "settings.tab.proactive": "Checks & Pushes",
      "settings.tab.sectors": "Sectors",
      "settings.tab.data": "Data & Upkeep",
      "settings.lang_label": "Language",
      "settings.lang_auto": "Follow Browser",
      "settings.lang_zh": "简体中文",
      "settings.lang_en": "English",
      "settings.theme_label": "Theme",
      "settings.theme_light": "Light Mode",
      "settings.theme_dark": "Dark Mode (Tormel Green)",
      "settings.theme_system": "Follow System",
      "settings.save_persona": "Save Persona & Look",
      "settings.autostart_title": "Launch at Login",
      "settings.autostart_on": "Launch at login on",
      "settings.autostart_off": "Launch at login off",
      "settings.autostart_enable": "Enable Launch at Login",
      "settings.autostart_disable": "Disable Launch at Login",

      "toast.lang_changed": "Language updated",
      "toast.theme_changed": "Theme updated"
    }
  },

  // An explicit "zh-CN" or "en-US" wins; anything else follows the browser.
  resolveLang: function (pref) {
    var p = String(pref == null ? "" : pref).trim();
    if (p === "en-US" || p === "zh-CN") return p;
    var nav = "zh-CN";
    try {
      nav = String((window.navigator && (window.navigator.language || window.navigator.userLanguage)) || "zh-CN");
    } catch (e) {
      nav = "zh-CN";
    }
    return nav.toLowerCase().indexOf("zh") === 0 ? "zh-CN" : "en-US";
  },

  setLang: function (pref) {
    var id = this.resolveLang(pref);
    this.lang = id;
    document.documentElement.setAttribute("lang", id);
    var stored = String(pref == null ? "" : pref).trim() || "auto";
    try {
      window.localStorage.setItem("orvi_lang", stored);
    } catch (e) {
      // Storage may be refused (private mode, quota); the choice still applies.
    }
    this.applyStaticDOM();
    return id;
  },

  t: function (key, vars) {
    var table = this.dict[this.lang] || {};
    var base = this.dict["zh-CN"];
    var text;
    if (Object.prototype.hasOwnProperty.call(table, key)) text = table[key];
    else if (Object.prototype.hasOwnProperty.call(base, key)) text = base[key];
    else text = String(key);
    if (vars && typeof vars === "object") {
      Object.keys(vars).forEach(function (name) {
        var value = vars[name] == null ? "" : String(vars[name]);
        text = text.split("{" + name + "}").join(value);
      });
    }
    return text;
  },

  applyStaticDOM: function () {
    var self = this;
    var each = function (attr, apply) {
      var nodes = document.querySelectorAll("[" + attr + "]");
      for (var i = 0; i < nodes.length; i++) apply(nodes[i], self.t(nodes[i].getAttribute(attr)));
    };
    each("data-i18n", function (el, text) { el.textContent = text; });
    each("data-i18n-placeholder", function (el, text) { el.setAttribute("placeholder", text); });
    each("data-i18n-title", function (el, text) { el.setAttribute("title", text); });
    var pill = document.getElementById("quick-lang-label");
    if (pill) pill.textContent = this.lang === "en-US" ? "EN" : "中";
  },

  // Stores the chosen mode (possibly "system") and returns the theme in effect.
  applyTheme: function (pref) {
    var mode = String(pref == null ? "" : pref).trim() || "light";
    var result = mode;
    if (mode === "system") {
      var dark = false;
      try {
        dark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
      } catch (e) {
        dark = false;
      }
      result = dark ? "dark" : "light";
    }
    var effective = result === "dark" ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", effective);
    try {
      window.localStorage.setItem("orvi_theme", mode);
    } catch (e) {
      // Ignored: the theme is applied for this page view regardless.
    }
    var icon = document.querySelector("#quick-theme-ico use");
    if (icon) icon.setAttribute("href", effective === "dark" ? "#ico-sun" : "#ico-moon");
    return effective;
  }
};

function t(key, vars) {
  return ORVI_I18N.t(key, vars);
}

// The head script may already have chosen the dark theme before the main
// script applies the settings; keep the header's theme icon in step with it.
(function () {
  var icon = document.querySelector("#quick-theme-ico use");
  if (icon && document.documentElement.getAttribute("data-theme") === "dark") icon.setAttribute("href", "#ico-sun");
})();
