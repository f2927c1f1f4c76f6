/*
 * Repairs or drops the parts of a decoded model reply before the rest of the program uses them.
 * Each cleaner walks its input in order and builds a new list, so the input stays untouched and
 * earlier entries win over later repeats. Tool labels and memory suggestions are also capped,
 * while actions are checked against the task ids the caller knows.
 */
#include "ai/reply_clean.h"

#include <optional>

#include "ai/envelope.h"
#include "ai/prompt_text.h"
#include "base/text.h"

namespace orvi::ai {
namespace {

constexpr std::size_t kMaxUsedTools = 8;
constexpr std::size_t kMaxToolLabelRunes = 60;
constexpr std::size_t kMaxSuggestions = 3;
constexpr std::size_t kSuggestionTitleRunes = 24;

bool isMemoryCategory(const std::string& c) {
  return c == "rule" || c == "people" || c == "preference" || c == "context" || c == "decision";
}

// The kinds that change an existing task; without a known id they have nothing to act on.
bool needsKnownTask(ActionType type) {
  return type == ActionType::AddProgress || type == ActionType::UpdateTask ||
         type == ActionType::ToggleDone || type == ActionType::MoveQuad;
}

// Fills an empty summary from the fields as they stand.
std::string fallbackSummary(ActionType type, const store::Action& a) {
  // The first field with text wins, so a project is named by its project name even when it also
  // has a title.
  if (type == ActionType::CreateProject && !a.ProjectName.empty()) {
    return "新建项目：" + a.ProjectName;
  }
  if (!a.Title.empty()) return a.Title;
  if (!a.Message.empty()) return "发送通道消息：" + a.Message;
  if (!a.Progress.empty()) return a.Progress;
  if (!a.MemoryContent.empty()) return a.MemoryContent;
  return "更新记录";
}

}  // namespace

std::vector<std::string> sanitizeUsedTools(const std::vector<std::string>& labels) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& raw : labels) {
    // The cap counts kept labels, so dropped ones before it cost no place.
    if (kept.size() >= kMaxUsedTools) break;
    std::string label = base::TrimSpace(raw);
    if (label.empty() || base::RuneCount(label) > kMaxToolLabelRunes) continue;
    // Only the comparison is in lower case: "Search" followed by "search" keeps "Search" as first
    // written.
    if (!seen.insert(base::ToLower(label)).second) continue;
    kept.push_back(std::move(label));
  }
  return kept;
}

std::vector<std::string> mergeUsedTools(const std::vector<std::string>& first,
                                        const std::vector<std::string>& second) {
  // Order matters for the cap: six distinct labels in `first` and five new ones in `second` leave
  // all six and only two of the five.
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  return sanitizeUsedTools(all);
}

std::vector<store::MemorySuggestion> sanitizeMemorySuggestions(
    const std::vector<store::MemorySuggestion>& suggestions) {
  std::vector<store::MemorySuggestion> kept;
  std::set<std::string> seen;
  for (const store::MemorySuggestion& s : suggestions) {
    if (kept.size() >= kMaxSuggestions) break;
    store::MemorySuggestion out;
    out.Content = base::TrimSpace(s.Content);
    if (out.Content.empty()) continue;
    out.Title = base::TrimSpace(s.Title);
    if (out.Title.empty()) out.Title = truncateRunes(out.Content, kSuggestionTitleRunes);
    out.Category = base::ToLower(base::TrimSpace(s.Category));
    if (!isMemoryCategory(out.Category)) out.Category = "context";
    // The key uses the repaired title, so a blank title and its spelled-out equivalent count as
    // the same suggestion. Category and pinning do not tell two entries apart.
    if (!seen.insert(base::ToLower(out.Title + "|" + out.Content)).second) continue;
    out.Pinned = s.Pinned;
    // Whatever the reply claims, a suggestion starts out as not saved.
    out.Saved = false;
    kept.push_back(std::move(out));
  }
  return kept;
}

std::vector<store::Action> sanitizeActions(const std::vector<store::Action>& actions,
                                           const std::set<std::string>& known_task_ids) {
  std::vector<store::Action> kept;
  for (const store::Action& in : actions) {
    std::optional<ActionType> type = ParseActionType(in.Type);
    if (!type) continue;
    // The id must match exactly, as it is not trimmed; with an empty set every action of these
    // kinds is dropped.
    if (needsKnownTask(*type) && !known_task_ids.contains(in.TaskID)) continue;

    store::Action a = in;
    if (*type == ActionType::CreateProject) {
      if (base::TrimSpace(a.ProjectName).empty()) a.ProjectName = base::TrimSpace(a.Title);
      if (a.ProjectName.empty()) continue;
    }
    // A reminder can stand without a task, so an unknown id costs it the link and not the whole
    // action.
    if (*type == ActionType::CreateReminder && !a.TaskID.empty() &&
        !known_task_ids.contains(a.TaskID)) {
      a.TaskID.clear();
    }
    if (*type == ActionType::SendChannelMessage) {
      a.Channel = base::ToLower(base::TrimSpace(a.Channel));
      // "Feishu " has become "feishu" by now and is kept; a blank or unlisted channel goes to
      // "all".
      if (a.Channel != "wechat" && a.Channel != "feishu" && a.Channel != "all") a.Channel = "all";
      if (base::TrimSpace(a.Message).empty()) continue;
    }
    // This comes last so that the summary sees the repaired fields, such as a project name just
    // taken from the title.
    if (base::TrimSpace(a.Summary).empty()) a.Summary = fallbackSummary(*type, a);
    kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace orvi::ai
