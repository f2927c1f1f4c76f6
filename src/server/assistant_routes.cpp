/*
 * Turns requests about the assistant into store writes and engine calls, and answers with JSON. A
 * command passes from the body through context read from the store to the engine, and its reply is
 * stored under the message id that the apply, undo and memory suggestion routes take later.
 * Opening a new topic advances topic_epoch_, which the command handler compares around its engine
 * run to notice a reply that belongs to a closed topic. Context reads go through readInto and may
 * fail quietly, while a bad body or a failed apply or undo is answered with an error.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ai/agy_worker.h"
#include "ai/brief.h"
#include "ai/command.h"
#include "asr/asr.h"
#include "base/text.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/context_refs.h"
#include "server/fresh_lists.h"
#include "server/records_sources.h"
#include "server/reply.h"
#include "server/server.h"
#include "store/apply.h"
#include "store/assistant_log.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/reviews.h"
#include "store/sectors.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr char kInvalidMessageID[] = "无效的消息 ID";
constexpr char kEmptyCommand[] = "请输入或说出指令";
constexpr char kInvalidSelection[] = "操作索引无效";
constexpr char kTopicBreakText[] = "已开启新话题";
// Used as both the input mode and the engine of the marker message; handleNewTopic looks at the
// mode to recognise a marker that is already there.
constexpr char kTopicBreak[] = "topic_break";
// 15 shifted left by 20 bits is 15,728,640 bytes, that is 15 MiB.
constexpr std::size_t kTranscribeLimit = std::size_t{15} << 20;
constexpr int kContextUpdates = 20;
constexpr int kHistoryMessages = 12;

// Runs one read; a failure leaves `out` as it was.
template <class T, class F>
void readInto(T& out, F&& read) {
  // When the read throws, the assignment never happens, so the caller goes on with the default
  // value it declared.
  try {
    out = read();
  } catch (const std::exception&) {
  }
}

// Accepts JSON integers only; a text such as "2" throws BodyError, which the handlers turn into a
// 400.
std::int64_t wholeNumber(const base::Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw BodyError();
}

// The number of actions a stored message holds; std::nullopt when there is
// no such message (the apply itself then says so).
std::optional<std::size_t> storedActionCount(store::Store& store, std::int64_t id) {
  // The connection is held until this helper returns, so the apply that follows does not run under
  // it.
  store::Store::Conn conn = store.Lock();
  SQLite::Statement q(conn.db(),
                      "SELECT COALESCE(actions_json, '[]') FROM assistant_messages WHERE id = ?");
  q.bind(1, static_cast<std::int64_t>(id));
  if (!q.executeStep()) return std::nullopt;
  // A NULL column reads as "[]" and counts 0. Text that does not parse, or is not an array, counts
  // 0 as well, so any picked index is then out of range.
  try {
    const base::Json actions = base::Parse(q.getColumn(0).getString());
    return actions.is_array() ? actions.size() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// A message that could not be stored shows up in the answer as null instead of failing the
// request.
base::Json messageOrNull(const std::optional<store::AssistantMessage>& m) {
  return m ? store::ToJson(*m) : base::Json(nullptr);
}

}  // namespace

// Runs one command from start to finish within the request: decode, gather context, store the
// command, ask the engine, store the reply, apply its actions if the settings allow it, then
// answer. Only a bad body or an empty command gives a 400; store failures that are caught on the
// way leave gaps in the context or nulls in the answer.
void Server::handleAssistantCommand(Request& req, Response& res) {
  std::string message;
  std::string raw_mode;
  std::vector<ai::ContextRef> refs;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    message = textMember(obj, "message");
    raw_mode = textMember(obj, "inputmode");
    // Member names are given in lower case because member() lowers the key of the body before
    // comparing, so "contextRefs" sent by a client matches here.
    if (const base::Json* list = obj ? member(*obj, "contextrefs") : nullptr;
        list != nullptr && !list->is_null()) {
      if (!list->is_array()) throw BodyError();
      for (const base::Json& item : *list) {
        ai::ContextRef ref;
        // A reference of the wrong shape is rethrown as BodyError, so one handler below answers
        // for all malformed bodies.
        try {
          ai::FromJson(item, ref);
        } catch (const base::JsonError&) {
          throw BodyError();
        }
        refs.push_back(std::move(ref));
      }
    }
  } catch (const BodyError&) {
    writeErr(res, 400, kInvalidJSON);
    return;
  }
  // Trimming comes before the empty check, so a message of blanks alone is refused; the trimmed
  // text is also what gets stored and sent to the engine.
  const std::string command = base::TrimSpace(message);
  if (command.empty()) {
    writeErr(res, 400, kEmptyCommand);
    return;
  }
  // Anything other than exactly "voice", including a missing mode, counts as "text".
  const std::string mode = raw_mode == "voice" ? "voice" : "text";

  store::Settings settings;
  std::vector<store::Task> tasks;
  std::vector<store::TaskUpdate> updates;
  ai::CommandOptions options;
  // Each read has its own guard, so one failing table costs the engine that part of the context
  // and nothing else.
  readInto(settings, [&] { return store::GetSettings(store_); });
  readInto(tasks, [&] { return store::ListTasks(store_, {}); });
  readInto(updates, [&] { return store::ListRecentUpdates(store_, kContextUpdates); });
  readInto(options.Mounts, [&] { return store::ListMounts(store_); });
  readInto(options.Memories, [&] { return store::ListMemories(store_, ""); });
  readInto(options.MCPApps, [&] { return store::ListMCPApps(store_); });
  readInto(options.Projects, [&] { return store::ListProjects(store_, "all"); });
  readInto(options.Reminders, [&] { return store::ListReminders(store_, "active"); });
  // The history is read before this command is stored; the other way round, the engine would get
  // the command twice, as history and as the command itself.
  readInto(options.History, [&] { return store::ListMessages(store_, kHistoryMessages); });
  // This has to follow the reads above, since it takes their lists as input.
  options.ContextRefs =
      enrichContextRefs(store_, refs, tasks, options.Mounts, options.Memories, options.MCPApps);

  // Remembers the topic before the engine starts, which can take long enough for handleNewTopic to
  // run on another request.
  const std::int64_t epoch_before = topic_epoch_.load();
  std::optional<store::AssistantMessage> user_message;
  readInto(user_message, [&] {
    return std::optional(
        store::SaveMessageWithMeta(store_, "user", mode, command, 1, {}, "", {}, {}));
  });

  broadcastProgress("thinking", mode, "正在启动推理引擎…");
  // The callback holds `mode` by reference, so it must not be called after this handler has
  // returned.
  options.OnStep = [this, &mode](const std::string& kind, const std::string& text) {
    broadcastProgress(kind, mode, text);
  };
  const ai::CommandResponse reply =
      ai::ProcessCommandWithOptions(command, tasks, updates, settings, options);
  broadcastProgress("done", mode, "");

  // If the epoch went from, say, 4 to 5 during the run, the reply is stored as "stale_topic",
  // which sets it apart from messages of the new topic.
  const std::string stored_mode = topic_epoch_.load() != epoch_before ? "stale_topic" : mode;
  std::optional<store::AssistantMessage> assistant_message;
  // A reply without actions is stored as applied (1), as nothing is left to do; one with actions
  // starts as pending (0).
  readInto(assistant_message, [&] {
    return std::optional(store::SaveMessageWithMeta(
        store_, "assistant", stored_mode, reply.Reply, reply.Actions.empty() ? 1 : 0, reply.Actions,
        reply.Engine, reply.UsedTools, reply.MemorySuggestions));
  });

  // Without a stored message there is nothing to apply: the actions stay
  // proposals in the answer only.
  base::Json apply_result = nullptr;
  // Applying unasked needs the exact setting "true", at least one action, a reply that is not a
  // fallback, and a stored message whose id the apply can use. A settings read that failed leaves
  // the map without the key, so nothing is applied.
  const auto auto_apply = settings.find("auto_apply_ai");
  if (auto_apply != settings.end() && auto_apply->second == "true" && !reply.Actions.empty() &&
      !reply.Fallback && assistant_message) {
    try {
      const store::ApplyResult applied =
          store::ApplyAssistantActions(store_, assistant_message->ID, {});
      // FIXME: deliver the "send_channel_message" results through the bridge
      // manager once there is one; without it they go out undelivered.
      apply_result = store::ToJson(applied);
      // This copy was made before the apply, so its flags are set by hand to make the answer show
      // the new state.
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
  // The lists are requested after the apply, so that they carry what the actions changed.
  addFreshLists(
      store_, answer,
      {"sectors", "projects", "tasks", "stats", "recentUpdates", "memories", "reminders"});
  broadcastSync("assistant_command", mode, "");
  writeJSON(res, 200, answer);
}

// Closes the current topic by storing a marker message and resetting the engine's conversation.
// The marker comes first: when it cannot be stored, the answer is a 500 and the conversation is
// not reset.
void Server::handleNewTopic(Request& /*req*/, Response& res) {
  // Advancing the counter before anything else lets a command still running see the change when it
  // stores its reply.
  topic_epoch_.fetch_add(1);

  std::vector<store::AssistantMessage> last;
  readInto(last, [&] { return store::ListMessages(store_, 1); });
  // Asking for a new topic twice in a row adds no second marker. If the last message could not be
  // read, the list is empty and a marker is written.
  if (last.empty() || last.back().InputMode != kTopicBreak) {
    try {
      store::SaveMessageWithMeta(store_, "assistant", kTopicBreak, kTopicBreakText, 1, {},
                                 kTopicBreak, {}, {});
    } catch (const std::exception& e) {
      writeErr(res, 500, e.what());
      return;
    }
  }

  store::Settings settings;
  std::vector<store::Mount> mounts;
  std::vector<store::MCPApp> apps;
  readInto(settings, [&] { return store::GetSettings(store_); });
  readInto(mounts, [&] { return store::ListMounts(store_); });
  readInto(apps, [&] { return store::ListMCPApps(store_); });
  ai::ResetAgyConversation(settings, mounts, apps);

  base::Json answer = base::Json::object();
  addFreshLists(store_, answer, {"messages"});
  broadcastSync("new_topic", "web", "");
  // Taken after the reset, so the status describes the engine as the reset left it.
  answer["engine"] = engineStatusJson(settings);
  writeJSON(res, 200, answer);
}

// Applies the stored actions of one message, all or a picked subset. The indices are checked
// against the stored list first, so one bad index refuses the whole request before anything is
// applied.
void Server::handleApplyActions(Request& req, Response& res) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kInvalidMessageID);
    return;
  }
  // A blank body applies every action; a body that is there must say which.
  std::vector<std::int64_t> selected;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    if (const base::Json* list = obj ? member(*obj, "selectedindices") : nullptr;
        list != nullptr && !list->is_null()) {
      if (!list->is_array()) throw BodyError();
      for (const base::Json& v : *list) selected.push_back(wholeNumber(v));
    }
  } catch (const BodyError&) {
    writeErr(res, 400, kInvalidJSON);
    return;
  }

  store::ApplyResult result;
  try {
    // The store lets an index outside the list select nothing, which would
    // mark the message applied without doing what the owner picked.
    if (!selected.empty()) {
      // Without a stored message there is no count to check against, and the call goes on to the
      // apply, whose error becomes the 400.
      if (const std::optional<std::size_t> count = storedActionCount(store_, *id)) {
        for (std::int64_t i : selected) {
          // With 3 stored actions, indices 0 to 2 pass and 3 is refused. The sign is tested first
          // because the cast would turn -1 into a huge number.
          if (i < 0 || static_cast<std::uint64_t>(i) >= *count) {
            writeErr(res, 400, kInvalidSelection);
            return;
          }
        }
      }
    }
    result = store::ApplyAssistantActions(store_, *id, selected);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // FIXME: deliver the "send_channel_message" results through the bridge
  // manager once there is one; without it they go out undelivered.

  base::Json answer = store::ToJson(result);
  addFreshLists(store_, answer,
                {"sectors", "projects", "tasks", "stats", "recentUpdates", "messages", "memories",
                 "reviews", "reminders"});
  writeJSON(res, 200, answer);
}

// Hands the undo to the store and reports its exception text as a 400; the lists are gathered only
// after it succeeded.
void Server::handleUndoActions(Request& req, Response& res) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kInvalidMessageID);
    return;
  }
  try {
    store::UndoAssistantActions(store_, *id);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer = base::Json::object();
  answer["undone"] = true;
  addFreshLists(store_, answer,
                {"projects", "tasks", "stats", "recentUpdates", "messages", "memories", "reviews",
                 "reminders"});
  writeJSON(res, 200, answer);
}

// Saves one of the memory suggestions stored with a message and answers 201 with the new memory.
// The index is passed on as it came; a refusal by the store becomes a 400.
void Server::handleSaveMemorySuggestion(Request& req, Response& res) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kInvalidMessageID);
    return;
  }
  // A blank body, or one without an index, means suggestion 0.
  std::int64_t index = 0;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    if (const base::Json* v = obj ? member(*obj, "index") : nullptr;
        v != nullptr && !v->is_null()) {
      index = wholeNumber(*v);
    }
  } catch (const BodyError&) {
    writeErr(res, 400, kInvalidJSON);
    return;
  }
  store::Memory memory;
  try {
    memory = store::SaveMessageMemorySuggestion(store_, *id, index);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer = base::Json::object();
  answer["memory"] = store::ToJson(memory);
  addFreshLists(store_, answer, {"memories", "messages", "stats"});
  broadcastSync("memory_saved", "ai_distill", memory.Title);
  writeJSON(res, 201, answer);
}

// Builds the daily brief from the same kinds of records a command uses, without history, projects
// or reminders. Each read may fail by itself and leaves its list empty.
void Server::handleBrief(Request& /*req*/, Response& res) {
  store::Settings settings;
  std::vector<store::Task> tasks;
  std::vector<store::TaskUpdate> updates;
  std::vector<store::Mount> mounts;
  std::vector<store::Memory> memories;
  std::vector<store::MCPApp> apps;
  readInto(settings, [&] { return store::GetSettings(store_); });
  readInto(tasks, [&] { return store::ListTasks(store_, {}); });
  readInto(updates, [&] { return store::ListRecentUpdates(store_, kContextUpdates); });
  readInto(mounts, [&] { return store::ListMounts(store_); });
  readInto(memories, [&] { return store::ListMemories(store_, ""); });
  readInto(apps, [&] { return store::ListMCPApps(store_); });
  const ai::CommandResponse reply =
      ai::GenerateDailyBrief(tasks, updates, mounts, memories, apps, settings);
  std::optional<store::AssistantMessage> stored;
  // Stored as applied and without actions, so the brief never waits for the owner. When storing
  // fails the text is lost to the answer, but the fallback flag and warning still go out.
  readInto(stored, [&] {
    return std::optional(store::SaveMessageWithMeta(store_, "assistant", "brief", reply.Reply, 1,
                                                    {}, reply.Engine, {}, {}));
  });
  base::Json answer = base::Json::object();
  answer["assistantMessage"] = messageOrNull(stored);
  answer["fallback"] = reply.Fallback;
  answer["warning"] = reply.Error;
  writeJSON(res, 200, answer);
}

// Collects the recording in memory, then passes it with its content type and the settings to the
// speech recognition. Errors in reading and in recognition both give a 400.
void Server::handleTranscribe(Request& req, Response& res) {
  // A longer recording is cut at the limit rather than refused.
  std::string audio;
  try {
    req.ReadBody(std::numeric_limits<std::size_t>::max(), [&](std::string_view piece) {
      // The subtraction cannot wrap, as audio never grows past the limit. With 10 bytes of room
      // and a piece of 64, 10 are kept and the false result stops the reading.
      const std::size_t take = std::min(piece.size(), kTranscribeLimit - audio.size());
      audio.append(piece.substr(0, take));
      return take == piece.size();
    });
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Settings settings;
  readInto(settings, [&] { return store::GetSettings(store_); });
  try {
    const asr::Result result = asr::Transcribe(audio, req.Header("Content-Type"), settings);
    writeJSON(res, 200, asr::ToJson(result));
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
  }
}

}  // namespace orvi::server
