#pragma once

#include <optional>
#include <vector>

#include "ai/command.h"
#include "base/json.h"
#include "base/json_text.h"
#include "server/services.h"
#include "store/kept.h"
#include "store/records.h"
#include "store/settings.h"

namespace orvi::store {
class Store;
}

namespace orvi::server {

// What the service's roads to the assistant engine share besides the command
// road: reading the engine's context and keeping its messages.

// The context one engine run is given. A read that fails counts as empty:
// the engine answers with what there is.
struct EngineContext {
  store::Settings Settings;
  std::vector<store::Task> Tasks;          // all, unfiltered
  std::vector<store::TaskUpdate> Updates;  // the 20 newest
  // Mounts, memories, MCP apps and every project; the rest as the road sets.
  ai::CommandOptions Options;
};
EngineContext readEngineContext(store::Store& store);

// The board for one command, read task by task into the prompt while it is
// built, the done tasks past those the prompt lists by their ids alone (the
// list itself is read only if the local rules answer). A read
// that fails counts as an empty board, as above. While the board is
// unchanged, its lines are those kept in `kept`. Both must outlive it. With
// `answer_markup`, for an answer that carries every task as text written
// for that markup, a board whose text is not kept either is read once for
// the lines and that text, which is then kept for the answer.
ai::CommandBoard readCommandBoard(store::Store& store, store::KeptOnBoard<BoardLines>& kept,
                                  std::optional<base::JsonText::Markup> answer_markup = {});

// Stores a message of the log; std::nullopt when that fails (the log is a
// record, and the reply reaches the owner regardless).
std::optional<store::AssistantMessage> trySaveMessage(store::Store& store,
                                                      store::AssistantMessage message);

// The message's record, or null.
base::Json messageOrNull(const std::optional<store::AssistantMessage>& message);

}  // namespace orvi::server
