#include "server/assistant_road.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/prompt.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "store/assistant_log.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr int kContextUpdates = 20;

}  // namespace

EngineContext readEngineContext(store::Store& store) {
  EngineContext c;
  c.Settings = orEmpty([&] { return store::GetSettings(store); });
  c.Tasks = orEmpty([&] { return store::ListTasks(store, {}); });
  c.Updates = orEmpty([&] { return store::ListRecentUpdates(store, kContextUpdates); });
  c.Options.Mounts = orEmpty([&] { return store::ListMounts(store); });
  c.Options.Memories = orEmpty([&] { return store::ListMemories(store, ""); });
  c.Options.MCPApps = orEmpty([&] { return store::ListMCPApps(store); });
  c.Options.Projects = orEmpty([&] { return store::ListProjects(store, "all"); });
  return c;
}

ai::CommandBoard readCommandBoard(store::Store& store, store::KeptOnBoard<BoardLines>& kept,
                                  std::optional<base::JsonText::Markup> answer_markup) {
  ai::CommandBoard board;
  board.WriteTasks = [&store, &kept, answer_markup](ai::TaskLines& lines) {
    const std::optional<std::int64_t> version = store.BoardVersion();
    if (const std::shared_ptr<const BoardLines> board_lines = kept.Find(version)) {
      lines.Restore(board_lines->lines);
      return board_lines->ids;
    }
    std::vector<std::string> ids;
    const auto add = [&](store::Task& task) {
      lines.Add(task);
      ids.push_back(std::move(task.ID));
    };
    try {
      if (version && answer_markup && !KeptTasksText(store, version, *answer_markup)) {
        // The answer carries the whole board too: it is read once, for both,
        // and its text kept for the answer.
        ReadTasksText(store, version, *answer_markup, add);
      } else {
        // The done tasks the lines leave out are read for their ids alone.
        store::ForEachTaskOutline(store, ai::TaskLines::kDoneListed, add, [&](std::string_view id) {
          lines.LeaveOutDone();
          ids.emplace_back(id);
        });
      }
    } catch (const std::exception&) {
      // As an empty board: the lines written so far go too.
      lines.Discard();
      return std::vector<std::string>{};
    }
    kept.Keep(version, std::make_shared<const BoardLines>(BoardLines{lines.Copy(), ids}));
    return ids;
  };
  board.ReadTasks = [&store] { return orEmpty([&] { return store::ListTasks(store, {}); }); };
  return board;
}

std::optional<store::AssistantMessage> trySaveMessage(store::Store& store,
                                                      store::AssistantMessage message) {
  try {
    return store::SaveMessageWithMeta(store, std::move(message));
  } catch (const std::exception&) {
    // The answer carries null for the message; the reply itself is not lost.
    return std::nullopt;
  }
}

base::Json messageOrNull(const std::optional<store::AssistantMessage>& message) {
  return message ? store::ToJson(*message) : base::Json(nullptr);
}

}  // namespace orvi::server
