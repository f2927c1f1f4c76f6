// The test desktop notice and the Markdown export of the long-term memories,
// which the settings page offers beside the memory page.

async function sendTestNotification() {
  try {
    await api("/api/reminders/test-notify", { method: "POST" });
    showToast("已发送一条测试桌面通知，请留意系统通知栏");
  } catch (e) {
    showToast(errText(e), 4000);
  }
}

function memoriesMarkdown() {
  const out = ["# Orvi 个人长期记忆（" + getLocalDateStr() + "）", ""];
  for (const m of list(state.memories)) {
    const label = MEM_CAT_LABEL[m.category] || m.category || "";
    out.push("## [" + label + "] " + (m.title || "") + (m.pinned ? "（常驻）" : ""));
    out.push(String(m.content == null ? "" : m.content));
    out.push("");
  }
  return out.join("\n");
}

function exportMemoriesMarkdown() {
  cfgDownload("orvi-bot-memories-" + getLocalDateStr() + ".md", "text/markdown", memoriesMarkdown());
  showToast("已导出个人记忆 Markdown");
}
