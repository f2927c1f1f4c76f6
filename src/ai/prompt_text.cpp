/*
 * Builds the short text pieces that prompts are put together from, and carries an "@" reference to
 * and from JSON. One field list serves both JSON directions, so the saved and the loaded form stay
 * in step. Conversation lines and reference snippets pass through truncateRunes, which bounds what
 * a single long record can add to a prompt. Nothing is kept between calls.
 */
#include "ai/prompt_text.h"

#include "base/text.h"
#include "store/json_fields.h"

namespace orvi::ai {
namespace {

constexpr std::size_t kConversationLineRunes = 360;
constexpr std::size_t kSnippetRunes = 600;

// Instantiated with a writer and a const reference to save, and with a reader and a mutable one to
// load; a member added here takes part in both.
template <class V, class R>
void contextRefFields(V& v, R& r) {
  v.Text("kind", r.Kind);
  v.Text("id", r.ID);
  v.Text("label", r.Label);
  v.Text("snippet", r.Snippet, store::IfEmpty::Omit);
}

std::string kindLabel(std::string_view kind) {
  const std::string k = base::ToLower(base::TrimSpace(kind));
  if (k == "mount") return "挂载资料";
  if (k == "memory") return "个人记忆";
  if (k == "task") return "事项";
  if (k == "mcp") return "外部应用";
  if (k == "project") return "项目";
  return "上下文";
}

bool skippedInConversation(const store::AssistantMessage& m) {
  return m.InputMode == "brief" || m.InputMode == "stale_topic" || m.Engine == "proactive_push" ||
         base::TrimSpace(m.Content).empty();
}

}  // namespace

base::Json ToJson(const ContextRef& ref) {
  store::JsonWriter w;
  contextRefFields(w, ref);
  return w.Take();
}

void FromJson(const base::Json& j, ContextRef& ref) {
  store::JsonReader r(j);
  contextRefFields(r, ref);
}

std::string truncateRunes(std::string_view text, std::size_t n) {
  std::string unix_text;
  unix_text.reserve(text.size());
  // Only a CR directly before an LF is dropped; a lone CR inside the text stays.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text.push_back(text[i]);
  }
  std::string trimmed = base::TrimSpace(unix_text);
  // The mark comes on top of `n`: with n = 24, a text of 30 characters gives 24 and "…", 25 in
  // all.
  if (base::RuneCount(trimmed) <= n) return trimmed;
  return base::TruncateRunes(trimmed, n) + "…";
}

std::string formatRecentConversation(const std::vector<store::AssistantMessage>& messages, int n) {
  // Turning away n < 1 here also keeps a negative count from becoming a huge one in the cast to
  // size_t below.
  if (messages.empty() || n < 1) return std::string(kNoConversation);
  std::vector<const store::AssistantMessage*> collected;
  for (const store::AssistantMessage& m : messages) {
    // Each break discards what came before it, so after one pass only messages behind the latest
    // break remain. The break itself is not listed.
    if (m.InputMode == "topic_break") {
      collected.clear();
      continue;
    }
    if (!skippedInConversation(m)) collected.push_back(&m);
  }
  if (collected.empty()) return std::string(kNoConversation);

  const std::size_t keep = static_cast<std::size_t>(n);
  const std::size_t from = collected.size() > keep ? collected.size() - keep : 0;
  std::string out;
  for (std::size_t i = from; i < collected.size(); ++i) {
    if (!out.empty()) out += "\n";
    out += collected[i]->Role == "assistant" ? "- [助理] " : "- [用户] ";
    out += truncateRunes(collected[i]->Content, kConversationLineRunes);
  }
  return out;
}

std::string formatContextRefs(const std::vector<ContextRef>& refs) {
  if (refs.empty()) return "";
  std::string out = "\n\n=== 本轮通过 @ 显式挂载的精准上下文（优先围绕以下内容回答） ===\n";
  // A flag is needed because `out` already holds the heading and cannot tell whether a line was
  // written.
  bool first = true;
  for (const ContextRef& ref : refs) {
    if (!first) out += "\n";
    first = false;
    out += "- [" + kindLabel(ref.Kind) + "] " + base::TrimSpace(ref.Label);
    if (!base::TrimSpace(ref.Snippet).empty()) {
      out += "：" + truncateRunes(ref.Snippet, kSnippetRunes);
    }
  }
  return out;
}

std::string describeBotStyle(std::string_view style) {
  const std::string s = base::ToLower(base::TrimSpace(style));
  if (s == "custom") return "严格按照下方「自定义性格与回复要求」执行。";
  if (s == "steward") {
    return "管家型风格：严谨有序，时刻盯住每个时间节点并提前预警风险；回复分点清晰、逻辑严密，"
           "绝不遗漏任何关键截止时间。";
  }
  if (s == "warm") {
    return "陪伴型风格：温和体贴，回复简短自然，不给用户施加压力，同时给出清晰、可控的下一步。";
  }
  return "参谋型风格：涉及工作决策、复盘和排期时言简意赅、要点先行；涉及家庭与生活安排（聚餐、"
         "健康、出行）或用户倾诉情绪时，语气自然、温暖、有同理心。不要向用户复述“结论先行”“抓手”"
         "“硬约束”“最小披露原则”这类内部术语；用户只是倾诉时简短安抚即可，绝不用截止倒计时制造焦虑"
         "。";
}

}  // namespace orvi::ai
