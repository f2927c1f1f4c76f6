/*
 * Answers the assistant's endpoints: running a command through the engine, starting a topic,
 * applying or undoing proposed actions, saving a suggested memory, writing a brief and
 * transcribing audio. Handlers that change records do so first and read the lists for the reply
 * afterwards, so the client sees the new state. A command's answer is stored together with its
 * proposed actions, and apply and undo later work from that message's id. The atomic s.topic_epoch
 * links a running command with handleNewTopic, which may be called while the engine works.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ai/agy_worker.h"
#include "ai/brief.h"
#include "ai/command.h"
#include "asr/asr.h"
#include "base/size_hint.h"
#include "base/text.h"
#include "server/assistant_road.h"
#include "server/body.h"
#include "server/context_refs.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/inbound_turn.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/apply.h"
#include "store/assistant_log.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/settings.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr char kInvalidMessageID[] = "无效的消息 ID";
constexpr char kEmptyCommand[] = "请输入或说出指令";
constexpr char kInvalidSelection[] = "操作索引无效";
constexpr char kTopicBreakText[] = "已开启新话题";
// Used both as the input mode and as the engine of a stored break, and compared with the last
// message in handleNewTopic. Under another value, breaks already stored would no longer be
// recognised.
constexpr char kTopicBreak[] = "topic_break";
constexpr std::size_t kTranscribeLimit = std::size_t{15} << 20;
constexpr int kContextUpdates = 20;
constexpr int kHistoryMessages = 12;
// The answer is written as every JSON reply is, with markup escaped.
constexpr auto kAnswerMarkup = base::JsonText::Markup::Escape;

std::vector<ai::ContextRef> contextRefsOf(const ObjectBody& body) {
  std::vector<ai::ContextRef> refs;
  const base::Json* list = body.List("contextrefs");
  if (list == nullptr) return refs;
  for (const base::Json& item : *list) {
    ai::ContextRef ref;
    // One malformed item refuses the whole list. The error is turned into BodyError so that it
    // counts as bad input like the other faults of a body.
    try {
      ai::FromJson(item, ref);
    } catch (const base::JsonError&) {
      throw BodyError();
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

void handleAssistantCommand(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const std::string command = base::TrimSpace(body.Text("message"));
  // Anything but "voice" becomes "text", so the stored message and the broadcasts carry one of two
  // modes, never the client's own text.
  const std::string mode = body.Text("inputmode") == "voice" ? "voice" : "text";
  const std::vector<ai::ContextRef> refs = contextRefsOf(body);
  // Checked before any write or engine run, so a message of nothing but blanks leaves no trace in
  // the log.
  if (command.empty()) throw ReplyError(400, kEmptyCommand);

  const auto settings = orEmpty([&] { return store::GetSettings(s.store); });
  std::int64_t epoch_before = 0;
  std::optional<store::AssistantMessage> user_message;
  ai::CommandResponse reply;
  {
    // The engine's context lives only for the turn, and the board only as
    // the prompt's lines, read into the prompt as it is built: the answer is
    // written after the turn, from the store (as the text kept of the board,
    // read with the lines when both were out of date).
    const ai::CommandBoard board = readCommandBoard(s.store, s.board_lines, kAnswerMarkup);
    const auto updates =
        orEmpty([&] { return store::ListRecentUpdates(s.store, kContextUpdates); });
    ai::CommandOptions options;
    options.Mounts = orEmpty([&] { return store::ListMounts(s.store); });
    options.Memories = orEmpty([&] { return store::ListMemories(s.store, ""); });
    options.MCPApps = orEmpty([&] { return store::ListMCPApps(s.store); });
    options.Projects = orEmpty([&] { return store::ListProjects(s.store, "all"); });
    options.Reminders = orEmpty([&] { return store::ListReminders(s.store, "active"); });
    // Read before the command is stored below: the history then lacks the command, which the
    // engine is given on its own, and does not show it twice.
    options.History = orEmpty([&] { return store::ListMessages(s.store, kHistoryMessages); });
    if (!refs.empty()) {
      // "@" references describe tasks from the whole list, read for them alone.
      const auto tasks = orEmpty([&] { return store::ListTasks(s.store, {}); });
      options.ContextRefs = enrichContextRefs(
          s.store, refs, {tasks, options.Mounts, options.Memories, options.MCPApps});
    }

    epoch_before = s.topic_epoch.load();
    user_message = trySaveMessage(
        s.store, {.Role = "user", .InputMode = mode, .Content = command, .Applied = 1});

    s.broadcastProgress("thinking", mode, "正在启动推理引擎…");
    // Captures by reference, which works because options ends with this block while s and mode
    // live on. A copy of the callback kept beyond the turn would dangle.
    options.OnStep = [&s, &mode](const std::string& kind, const std::string& text) {
      s.broadcastProgress(kind, mode, text);
    };
    reply = ai::ProcessCommandWithOptions(command, board, updates, settings, options);
  }
  s.broadcastProgress("done", mode, "");

  // The epoch was taken before the engine ran. If it was 4 then and is 5 now, a new topic began
  // meanwhile, and the answer is marked as belonging to the old one. The broadcasts keep the plain
  // mode.
  const std::string stored_mode = s.topic_epoch.load() != epoch_before ? "stale_topic" : mode;
  // Without actions there is nothing pending, so the message counts as applied at once; with
  // actions it starts at 0 until they are applied.
  auto assistant_message = trySaveMessage(s.store, {.Role = "assistant",
                                                    .InputMode = stored_mode,
                                                    .Content = reply.Reply,
                                                    .Actions = reply.Actions,
                                                    .UsedTools = reply.UsedTools,
                                                    .MemorySuggestions = reply.MemorySuggestions,
                                                    .Applied = reply.Actions.empty() ? 1 : 0,
                                                    .Engine = reply.Engine});

  // Without a stored message there is nothing to apply: the actions stay
  // proposals in the answer only.
  base::Json apply_result = nullptr;
  // All four must hold: the switch is on, there are actions, the reply is not a fallback, and it
  // was stored, since the apply works from the message id. The empty selection passed below means
  // every action.
  if (store::SwitchOptedIn(settings, "auto_apply_ai") && !reply.Actions.empty() &&
      !reply.Fallback && assistant_message) {
    try {
      store::ApplyResult applied = store::ApplyAssistantActions(s.store, assistant_message->ID, {});
      dispatchChannelActions(s, applied.Results);
      apply_result = store::ToJson(applied);
      // This copy was made before the apply, so it is brought up to date by hand; the answer would
      // otherwise show the message as still pending.
      assistant_message->Applied = 1;
      assistant_message->CanUndo = true;
    } catch (const std::exception&) {
      // The message stays pending for the owner to apply.
    }
  }

  base::Json answer = base::Json::object();
  answer["userMessage"] = messageOrNull(user_message);
  answer["assistantMessage"] = messageOrNull(assistant_message);
  answer["applyResult"] = std::move(apply_result);
  answer["fallback"] = reply.Fallback;
  answer["warning"] = reply.Error;
  // Written straight as text, into the buffer the reply goes out from; the
  // tasks, most of the reply, go out from the text kept of them, not a copy.
  static base::SizeHint size_hint;
  // size_hint is static and so outlives the request: the size given to Keep after one reply is
  // there when Buffer is called for the next.
  std::string text = size_hint.Buffer();
  base::JsonText out(text, kAnswerMarkup);
  std::vector<base::JsonText::Splice> splices;
  out.SpliceInto(splices);
  // Comes after the automatic apply, so the lists already contain what the actions changed.
  writeWithFreshLists(
      s.store, out, answer,
      {"sectors", "projects", "tasks", "stats", "recentUpdates", "memories", "reminders"});
  // Has to precede the move into writeJSONText, after which the size of text is unspecified.
  size_hint.Keep(text.size());
  s.broadcastSync("assistant_command", mode, "");
  writeJSONText(res, 200, std::move(text), std::move(splices));
}

void handleNewTopic(Services& s, Request& /*req*/, Response& res) {
  // Raised before anything else, so a command still in the engine finds the change when it stores
  // its answer, even if a later step here fails.
  s.topic_epoch.fetch_add(1);

  const auto last = orEmpty([&] { return store::ListMessages(s.store, 1); });
  // Asking twice in a row stores one break only: the second call finds the first as the last
  // message. The epoch and the engine's conversation are still reset each time.
  if (last.empty() || last.back().InputMode != kTopicBreak) {
    orReply(500, [&] {
      store::SaveMessageWithMeta(s.store, {.Role = "assistant",
                                           .InputMode = kTopicBreak,
                                           .Content = kTopicBreakText,
                                           .Applied = 1,
                                           .Engine = kTopicBreak});
    });
  }

  const auto settings = orEmpty([&] { return store::GetSettings(s.store); });
  ai::ResetAgyConversation(settings, orEmpty([&] { return store::ListMounts(s.store); }),
                           orEmpty([&] { return store::ListMCPApps(s.store); }));

  base::Json answer = base::Json::object();
  addFreshLists(s.store, answer, {"messages"});
  s.broadcastSync("new_topic", "web", "");
  answer["engine"] = engineStatusJson(settings);
  writeJSON(res, 200, answer);
}

void handleApplyActions(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kInvalidMessageID);
  // A blank body applies every action; a body that is there must say which.
  std::vector<std::int64_t> selected;
  {
    const ObjectBody body(req);
    if (const base::Json* list = body.List("selectedindices")) {
      for (const base::Json& v : *list) {
        // Strict on purpose of the index: 2.0 and "2" are both refused, and one such value refuses
        // the whole request.
        if (!v.is_number_integer()) throw BodyError();
        selected.push_back(v.get<std::int64_t>());
      }
    }
  }

  store::ApplyResult result = orReply(400, [&] {
    // The store lets an index outside the list select nothing, which would
    // mark the message applied without doing what the owner picked.
    if (!selected.empty()) {
      // When the store gives no count for this id, the range check is passed over and the apply
      // itself deals with the id.
      if (const std::optional<std::size_t> count = store::StoredActionCount(s.store, id)) {
        for (std::int64_t i : selected) {
          // With three stored actions 0 to 2 pass, while -1 and 3 are refused, and one bad index
          // stops the request before any action is applied. The sign is tested first because the
          // cast would turn -1 into a huge number.
          if (i < 0 || static_cast<std::uint64_t>(i) >= *count) {
            throw ReplyError(400, kInvalidSelection);
          }
        }
      }
    }
    return store::ApplyAssistantActions(s.store, id, selected);
  });
  dispatchChannelActions(s, result.Results);

  replyWithLists(s, res, 200, store::ToJson(result),
                 {"sectors", "projects", "tasks", "stats", "recentUpdates", "messages", "memories",
                  "reviews", "reminders"});
}

void handleUndoActions(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kInvalidMessageID);
  orReply(400, [&] { store::UndoAssistantActions(s.store, id); });
  replyWithLists(s, res, 200, {{"undone", true}},
                 {"projects", "tasks", "stats", "recentUpdates", "messages", "memories", "reviews",
                  "reminders"});
}

void handleSaveMemorySuggestion(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kInvalidMessageID);
  // A body without an index means the first suggestion. The range is not checked here; the index
  // goes to the store as it came.
  const std::int64_t index = ObjectBody(req).Integer("index").value_or(0);
  const store::Memory memory =
      orReply(400, [&] { return store::SaveMessageMemorySuggestion(s.store, id, index); });
  base::Json answer = base::Json::object();
  answer["memory"] = store::ToJson(memory);
  addFreshLists(s.store, answer, {"memories", "messages", "stats"});
  s.broadcastSync("memory_saved", "ai_distill", memory.Title);
  writeJSON(res, 201, answer);
}

void handleBrief(Services& s, Request& /*req*/, Response& res) {
  const ai::CommandResponse reply = ai::GenerateDailyBrief({
      .Tasks = orEmpty([&] { return store::ListTasks(s.store, {}); }),
      .Updates = orEmpty([&] { return store::ListRecentUpdates(s.store, kContextUpdates); }),
      .Mounts = orEmpty([&] { return store::ListMounts(s.store); }),
      .Memories = orEmpty([&] { return store::ListMemories(s.store, ""); }),
      .MCPApps = orEmpty([&] { return store::ListMCPApps(s.store); }),
      .Settings = orEmpty([&] { return store::GetSettings(s.store); }),
  });
  // Only the text and engine of the reply are kept, no actions, so the message is stored as
  // applied from the start.
  const auto stored = trySaveMessage(s.store, {.Role = "assistant",
                                               .InputMode = "brief",
                                               .Content = reply.Reply,
                                               .Applied = 1,
                                               .Engine = reply.Engine});
  base::Json answer = base::Json::object();
  answer["assistantMessage"] = messageOrNull(stored);
  answer["fallback"] = reply.Fallback;
  answer["warning"] = reply.Error;
  writeJSON(res, 200, answer);
}

void handleTranscribe(Services& s, Request& req, Response& res) {
  // A longer recording is cut at the limit rather than refused.
  std::string audio;
  orReply(400, [&] {
    // The largest possible limit keeps ReadBody from giving up early on a Content-Length above the
    // limit, which would leave no audio at all; the sink does the cutting. Its result is not
    // needed, as a cut recording is treated like a whole one.
    req.ReadBody(std::numeric_limits<std::size_t>::max(), [&](std::string_view piece) {
      // audio never grows past the limit, so the subtraction cannot wrap. With 15,728,000 bytes
      // held of 15,728,640, a piece of 4,096 gives min(4096, 640) = 640; that is less than the
      // piece, so the sink returns false and reading stops.
      const std::size_t take = std::min(piece.size(), kTranscribeLimit - audio.size());
      audio.append(piece.substr(0, take));
      return take == piece.size();
    });
  });
  const auto settings = orEmpty([&] { return store::GetSettings(s.store); });
  const asr::Result result =
      orReply(400, [&] { return asr::Transcribe(audio, req.Header("Content-Type"), settings); });
  writeJSON(res, 200, asr::ToJson(result));
}

}  // namespace

// Each pattern may be registered once per Router: a second one is Equivalent to the first and
// Router::Handle throws. The handlers keep a reference to nothing of their own; what they share
// comes in through services.
void RegisterAssistantRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "POST /api/assistant/command", handleAssistantCommand);
  AddRoute(mux, services, "POST /api/assistant/new-topic", handleNewTopic);
  RegisterAssistantUploadRoute(mux, services);
  AddRoute(mux, services, "POST /api/assistant/messages/{id}/apply", handleApplyActions);
  AddRoute(mux, services, "POST /api/assistant/messages/{id}/undo", handleUndoActions);
  AddRoute(mux, services, "POST /api/assistant/messages/{id}/save-suggestion",
           handleSaveMemorySuggestion);
  AddRoute(mux, services, "POST /api/assistant/brief", handleBrief);
  // The handler reads at most its own limit and cuts a longer recording
  // there, so the route itself sets none.
  AddRoute(mux, services, "POST /api/transcribe", handleTranscribe,
           {.body_limit = std::numeric_limits<std::size_t>::max()});
}

}  // namespace orvi::server
