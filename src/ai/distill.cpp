/*
 * Asks a back end for new long-term memories in one separate run. The recent messages become the
 * command, and the known memories go into the system instruction so that the model can avoid
 * repeating them. The proposals are cleaned before they are returned.
 */
#include "ai/distill.h"

#include <cstddef>

#include "ai/oneshot_retry.h"
#include "ai/prompt_text.h"
#include "ai/reply_clean.h"

namespace orvi::ai {
namespace {

constexpr int kConversationMessages = 18;
constexpr std::size_t kMemoryContentRunes = 120;

}  // namespace

// The heading of the known memories ends the fixed text, so what follows must be either the list
// or the placeholder for none.
std::string distillInstruction(const std::vector<store::Memory>& memories) {
  std::string text =
      "你是用户本地的个人知识蒸馏引擎。请从下面的最近对话中，提炼值得长期保存的个人事实、"
      "人脉关系、工作偏好、原则或关键决策；不使用 emoji，不重复已有记忆，不收录一次性查询"
      "或寒暄闲聊。\n"
      "只返回严格合法的 JSON：reply 为一句话总结提炼结果；actions 为空列表；"
      "memorySuggestions 为对象列表，每项含 category（rule、people、preference、context、"
      "decision 之一）、title（简短）、content（清晰完整）和 pinned（false）。"
      "最多给出 3 条优质候选；没有值得保存的新内容时 memorySuggestions 返回空列表。\n\n"
      "=== 已有个人记忆（严禁重复） ===\n";
  if (memories.empty()) return text + "（暂无已有记忆）";
  for (const store::Memory& m : memories) {
    // The cut counts characters, not bytes, so Chinese text is not split inside a character. The
    // title goes in whole.
    text += "- [" + m.Category + "] " + m.Title + "：" +
            truncateRunes(m.Content, kMemoryContentRunes) + "\n";
  }
  return text;
}

DistillResult DistillMemories(const std::vector<store::AssistantMessage>& messages,
                              const std::vector<store::Memory>& memories,
                              const store::Settings& settings) {
  const std::string conversation = formatRecentConversation(messages, kConversationMessages);
  // The formatter signals an empty conversation with this fixed text, so it has to be compared
  // before anything is wrapped around it.
  if (conversation == kNoConversation) return {{}, "none", ""};

  const std::string command =
      "=== 最近对话记录 ===\n" + conversation + "\n\n请只返回 JSON，给出新的长期记忆候选。";
  ProviderOutcome outcome = invokeOneShotWithRetry(distillInstruction(memories), command, settings);
  if (!outcome.response) return {{}, outcome.engine, outcome.error};
  // The instruction's limit of three is only a request to the model; the cleaning is what enforces
  // it.
  return {sanitizeMemorySuggestions(outcome.response->MemorySuggestions), outcome.engine, ""};
}

}  // namespace orvi::ai
