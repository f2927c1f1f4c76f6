/*
 * Runs the assistant for messages that arrive from chat channels. An event becomes one command
 * text (typed, transcribed, or made up from its attachments), which goes to the engine together
 * with context from the store. The reply is stored before its actions are applied, because
 * applying works by message id, and the same id goes into the card so that its buttons can act on
 * the message later. Applied results, whether from the turn itself or from a button, pass through
 * dispatchChannelActions, which does the actual sending.
 */
#include "server/inbound_turn.h"

#include <string>
#include <utility>

#include "ai/command.h"
#include "asr/asr.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/manager.h"
#include "notes/folders.h"
#include "notes/inbox.h"
#include "server/assistant_road.h"
#include "server/handler.h"
#include "server/services.h"
#include "store/apply.h"
#include "store/assistant_log.h"
#include "store/material_digests.h"
#include "store/mcp_apps.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/projects.h"
#include "store/reminders.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr int kContextUpdates = 20;
constexpr int kHistoryMessages = 12;
// A document of at most this many bytes reaches the engine with its text.
constexpr std::size_t kExcerptBytes = 32768;

// The name shown to people; a channel outside these four is shown by its own id.
std::string channelLabel(const std::string& channel) {
  if (channel == "wechat") return "微信";
  if (channel == "feishu") return "飞书";
  if (channel == "telegram") return "Telegram";
  if (channel == "slack") return "Slack";
  return channel;
}

// Puts `glue` between the parts and none before the first: "a" and "b" with " / " give "a / b",
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? glue : "") + parts[i];
  return out;
}

// An attachment already saved in the inbox: `item` supplies the name and relative path for the
// digest, `path` is the location quoted to the engine.
struct StoredFile {
  notes::InboxFileItem item;
  std::string path;
};

// The card's template, tag and icon, by the first condition that holds.
void styleCard(channels::FeishuCardSpec& card, const ai::CommandResponse& reply, int applied,
               bool transcribed, bool attached, const std::vector<std::string>& used_tools) {
  if (reply.Fallback) {
    card.Template = "orange";
    card.Tag = "本地兜底";
    card.Icon = "warning_outlined";
    return;
  }
  // The default icon for replies that are not a fallback; only the applied case below replaces it.
  card.Icon = "robot_outlined";
  if (applied > 0) {
    card.Template = "turquoise";
    card.Tag = "已执行 " + std::to_string(applied) + " 项";
    card.Icon = "yes_outlined";
  } else if (!reply.Actions.empty()) {
    // Reached only when nothing was applied: 3 proposed actions with `applied` 0 give the tag "待确认
    // 3 项".
    card.Template = "wathet";
    card.Tag = "待确认 " + std::to_string(reply.Actions.size()) + " 项";
  } else if (transcribed) {
    card.Template = "turquoise";
    card.Tag = "语音指令";
  } else if (attached) {
    card.Template = "indigo";
    card.Tag = "附件归档";
  } else {
    card.Template = "turquoise";
    // Archived files come first in `used_tools`, but this branch has no attachments, so front() is
    // the first tool the engine reported.
    card.Tag = used_tools.empty() ? "" : used_tools.front();
  }
}

}  // namespace

channels::InboundReply processInboundChannelEvent(Services& s,
                                                  const channels::InboundEvent& event) {
  // A blank channel counts as "wechat". Others are trimmed, so " slack " still finds its label.
  const std::string channel = base::TrimSpace(event.Channel).empty()
                                  ? std::string("wechat")
                                  : base::TrimSpace(event.Channel);
  const std::string label = channelLabel(channel);
  const auto settings = orEmpty([&] { return store::GetSettings(s.store); });
  const std::string inbox_dir = notes::InboxDir(s.store.DBPath());

  std::vector<StoredFile> stored;
  std::vector<ai::ContextRef> refs;
  for (const channels::InboundAttachment& a : event.Attachments) {
    // An attachment without data is passed over entirely: it is not saved and the engine is not
    // told of it.
    if (a.Data.empty()) continue;
    std::string name = base::TrimSpace(a.Filename);
    // A nameless image from telegram becomes "telegram-image"; any other kind gets "-file".
    if (name.empty()) name = channel + (a.Kind == "image" ? "-image" : "-file");
    try {
      notes::StoredAttachment saved = notes::SaveInboxAttachment(inbox_dir, name, a.Mime, a.Data);
      ai::ContextRef ref;
      ref.Kind = "mount";
      ref.ID = saved.Item.RelPath;
      ref.Label = label + "附件 " + saved.Item.Name;
      ref.Snippet = "本地归档路径：" + saved.Path + "（类型：" + saved.Item.Kind + "，大小：" +
                    std::to_string(saved.Item.Size) + " 字节）";
      // The text goes in whole or not at all: a document of 32768 bytes is included, one of 32769
      // is described only by its path, kind and size.
      if (saved.Item.Kind == "doc" && a.Data.size() <= kExcerptBytes) {
        ref.Snippet += "\n文件内容节选：\n" + a.Data;
      }
      // `ref` has copied what it needs from `saved`, whose members are moved away on the next
      // line. A failed save throws before either push, so `refs` and `stored` describe the same
      // files.
      refs.push_back(std::move(ref));
      stored.push_back({std::move(saved.Item), std::move(saved.Path)});
    } catch (const std::exception&) {
      // The turn goes on without this file, as if it had not come.
      base::LogCaught("inbound " + channel + ": storing an attachment");
    }
  }

  std::string command = base::TrimSpace(event.Text);
  std::string transcript;
  // Typed text wins over audio: with both present nothing is transcribed and `transcript` stays
  // empty, which later leaves the recognised-speech lines out of the reply and card.
  if (command.empty() && !event.AudioData.empty()) {
    s.broadcastProgress("transcribing", channel,
                        "收到" + label + "语音条，正在调用本机 whisper-zh 离线转写…");
    try {
      transcript =
          base::TrimSpace(asr::Transcribe(event.AudioData, event.AudioMime, settings).Text);
    } catch (const std::exception& e) {
      // This path returns early, so it has to end the progress display itself. No chat message has
      // been stored yet.
      s.broadcastProgress("done", channel, "");
      channels::InboundReply failed;
      failed.Reply = std::string("（语音转写失败：") + e.what() + "）";
      return failed;
    }
    command = transcript;
  }
  // Files sent without words still need a command, so one is written that names each file and its
  // path. This also covers a voice note that was transcribed to nothing but came with files.
  if (command.empty() && !stored.empty()) {
    std::vector<std::string> files;
    for (const StoredFile& f : stored)
      files.push_back("「" + f.item.Name + "」（路径：" + f.path + "）");
    command =
        "我通过" + label + "发来了附件 " + join(files, "、") +
        "，请读取并提炼关键信息；如有需要跟进的事项、截止时间或值得长期记住的事实，请一并提取。";
  }
  // Neither text, speech nor a stored file is left: the default reply has empty text, and nothing
  // is logged.
  if (command.empty()) return {};

  const ai::CommandBoard board = readCommandBoard(s.store, s.board_lines);
  const auto updates = orEmpty([&] { return store::ListRecentUpdates(s.store, kContextUpdates); });
  ai::CommandOptions options;
  options.Mounts = orEmpty([&] { return store::ListMounts(s.store); });
  options.Memories = orEmpty([&] { return store::ListMemories(s.store, ""); });
  options.MCPApps = orEmpty([&] { return store::ListMCPApps(s.store); });
  // Read before the new message is saved below, so the history does not repeat the command that
  // the engine receives separately.
  options.History = orEmpty([&] { return store::ListMessages(s.store, kHistoryMessages); });

  // Audio marks the message as voice even when typed text was used as the command. Voice also
  // takes precedence over attachments in the prefix: a wechat voice note with a file is logged as
  // "[微信语音]".
  const bool voice = event.InputMode == "voice" || !event.AudioData.empty();
  const std::string prefix =
      voice ? "[" + label + "语音]" : (!stored.empty() ? "[" + label + "附件]" : "[" + label + "]");
  try {
    // `Applied` is 1 because a user message has nothing waiting to be applied; a reply without
    // actions is stored with the same value.
    store::SaveMessageWithMeta(
        s.store,
        {.Role = "user", .InputMode = channel, .Content = prefix + " " + command, .Applied = 1});
  } catch (const std::exception&) {
    // The log misses the owner's words; the turn still answers them.
    base::LogCaught("inbound " + channel + ": storing the message");
  }

  s.broadcastSync("channel_inbound_start", channel, command);
  s.broadcastProgress("thinking", channel, "正在分析处理" + label + "消息…");
  options.Projects = orEmpty([&] { return store::ListProjects(s.store, "all"); });
  options.Reminders = orEmpty([&] { return store::ListReminders(s.store, "active"); });
  options.ContextRefs = refs;
  // The inbox directory is handed over only when this event stored a file there, since the
  // references then point into it.
  if (!stored.empty()) options.ExtraDirs = {inbox_dir};
  // Captures the local `channel` by reference, so the callback must not be called after this
  // function has returned.
  options.OnStep = [&s, &channel](const std::string& kind, const std::string& text) {
    s.broadcastProgress(kind, channel, text);
  };
  const ai::CommandResponse reply =
      ai::ProcessCommandWithOptions(command, board, updates, settings, options);
  s.broadcastProgress("done", channel, "");

  std::vector<std::string> used_tools;
  // Walks backwards, so files a and b are listed as b, a; the engine's own tools follow them.
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    used_tools.push_back(label + notes::kArchiveMarker + it->item.Name);
  }
  used_tools.insert(used_tools.end(), reply.UsedTools.begin(), reply.UsedTools.end());

  // 0 means that the reply was not stored. The automatic apply below checks for it, and the
  // digests and the card carry the value as it is.
  std::int64_t message_id = 0;
  try {
    message_id = store::SaveMessageWithMeta(s.store, {.Role = "assistant",
                                                      .InputMode = channel,
                                                      .Content = reply.Reply,
                                                      .Actions = reply.Actions,
                                                      .UsedTools = used_tools,
                                                      .MemorySuggestions = reply.MemorySuggestions,
                                                      .Applied = reply.Actions.empty() ? 1 : 0,
                                                      .Engine = reply.Engine})
                     .ID;
  } catch (const std::exception&) {
    // Without a stored message nothing can be applied or pressed later: the
    // reply still reaches the chat, its actions as proposals only.
    base::LogCaught("inbound " + channel + ": storing the reply");
  }

  // Each file gets its own digest built from the same reply and message id. The try is inside the
  // loop so that one failure does not cost the other files theirs.
  for (const StoredFile& f : stored) {
    try {
      store::UpsertMaterialDigest(
          s.store, store::BuildMaterialDigestFromAI({.RelPath = f.item.RelPath,
                                                     .Title = f.item.Name,
                                                     .Reply = reply.Reply,
                                                     .Actions = reply.Actions,
                                                     .Suggestions = reply.MemorySuggestions,
                                                     .Source = channel,
                                                     .Engine = reply.Engine,
                                                     .MessageID = message_id}));
    } catch (const std::exception&) {
      // The file is listed without its digest; the reply holds the analysis.
    }
  }

  std::string bot_name = store::TrimmedSetting(settings, "bot_name");
  if (bot_name.empty()) bot_name = "Orvi";
  const std::string body = base::TrimSpace(reply.Reply);
  // `text` is what the chat receives and may grow by notes about actions; `body` stays the trimmed
  // reply for the card.
  std::string text = reply.Reply;
  int applied = 0;
  // Actions of a fallback reply are neither applied nor announced in the text, though the card
  // still carries them.
  if (!reply.Actions.empty() && !reply.Fallback) {
    text = body;
    const store::ActionsByRisk split = store::SplitActionsByRisk(reply.Actions);
    // One risky action holds back the whole batch: with 1 risky and 3 safe actions nothing is
    // applied, and only the risky one is listed here.
    if (!split.risky.empty()) {
      std::vector<std::string> lines;
      for (const store::Action& a : split.risky) lines.push_back("- [需确认] " + a.Summary);
      text += "\n\n包含外发或高风险操作（共 " + std::to_string(split.risky.size()) +
              " 项），已按安全边界拦截并生成预览，请确认后再执行：\n" + join(lines, "\n");
    } else if (store::SwitchOn(settings, "bridge_auto_apply")) {
      // Stays empty when the reply has no stored id or applying throws; both cases end in the
      // plain reply below.
      std::optional<store::ApplyResult> result;
      if (message_id > 0) {
        try {
          result = store::ApplyAssistantActions(s.store, message_id, {});
        } catch (const std::exception&) {
          // The message stays pending; the card offers its confirm button.
        }
      }
      // A result that applied nothing is treated like a failure: `applied` stays 0, so the card
      // shows the actions as pending.
      if (result && result->AppliedCount >= 1) {
        // Runs on this thread, so the turn's reply waits until the chat messages have been handed
        // to the bridge.
        dispatchChannelActions(s, result->Results);
        applied = static_cast<int>(result->AppliedCount);
        std::vector<std::string> lines;
        for (const store::Action& a : reply.Actions) lines.push_back("- " + a.Summary);
        text += "\n\n已同步执行（" + std::to_string(applied) +
                " 项，事项类变更可在工作台撤销）：\n" + join(lines, "\n");
      } else {
        text = reply.Reply;
      }
    } else {
      text += "\n\n已解析出 " + std::to_string(reply.Actions.size()) + " 项待确认变更，请打开 " +
              bot_name + " 工作台一键确认写入。";
    }
  }
  // Puts what was heard in front of the answer, so the sender can notice a wrong transcription.
  if (!transcript.empty()) text = "「语音识别」" + transcript + "\n\n" + base::TrimSpace(text);

  channels::FeishuCardSpec card;
  card.MessageID = message_id;
  card.Title = bot_name;
  card.Transcript = transcript;
  // Leaves out the notes that were added to `text`; the card conveys them through its tag, its
  // actions and the applied count.
  card.Body = body;
  card.Actions = reply.Actions;
  card.AppliedCount = applied;
  card.CanUndo = applied > 0;
  card.MemorySuggestions = reply.MemorySuggestions;
  styleCard(card, reply, applied, !transcript.empty(), !stored.empty(), used_tools);
  std::vector<std::string> footer;
  if (!used_tools.empty()) footer.push_back("来源：" + join(used_tools, " / "));
  if (!reply.Engine.empty()) footer.push_back("引擎：" + reply.Engine);
  footer.push_back(bot_name + " 本地私密节点");
  card.Footer = join(footer, " · ");

  // Sent after the storing and applying steps, so a page that reads the store again on this event
  // sees their results.
  s.broadcastSync("channel_inbound", channel, command);
  channels::InboundReply out;
  out.Reply = std::move(text);
  out.BotName = bot_name;
  out.Transcript = transcript;
  out.Engine = reply.Engine;
  out.Fallback = reply.Fallback;
  out.UsedTools = used_tools;
  out.Card = std::move(card);
  return out;
}

int handleNativeCardAction(Services& s, const std::string& action, std::int64_t message_id,
                           int index) {
  if (action == "undo_actions") {
    // A throw from the store skips the broadcast, so pages hear only of an undo that went through.
    // The other two actions keep the same order.
    store::UndoAssistantActions(s.store, message_id);
    s.broadcastSync("card_undo", "feishu", "");
    return 1;
  }
  if (action == "apply_actions") {
    store::ApplyResult result = store::ApplyAssistantActions(s.store, message_id, {});
    // The chat messages go out on a thread of their own: the button's answer
    // does not wait for them.
    s.tasks.Start("card apply: delivering chat messages",
                  [&s, results = result.Results](std::stop_token) mutable {
                    // Works on the task's own copy, because `result` is gone once the button is
                    // answered. The outcomes written into that copy do not reach the button's
                    // answer, and `s` must outlive the task.
                    dispatchChannelActions(s, results);
                  });
    s.broadcastSync("card_apply", "feishu", "");
    return static_cast<int>(result.AppliedCount);
  }
  if (action == "save_memory") {
    // `index` picks one of the message's suggestions; the other actions ignore it.
    const store::Memory memory = store::SaveMessageMemorySuggestion(s.store, message_id, index);
    s.broadcastSync("memory_saved", "feishu", memory.Title);
    return 1;
  }
  throw orvi::Error("未知卡片操作: " + action);
}

void dispatchChannelActions(Services& s, std::vector<store::ApplyResultItem>& results) {
  if (s.bridge == nullptr || results.empty()) return;
  // Gives an empty string when the key is missing or its value is not a string, so an item of
  // unexpected shape is passed over instead of throwing.
  auto text = [](const store::ApplyResultItem& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->second.is_string() ? it->second.get<std::string>() : "";
  };
  for (store::ApplyResultItem& item : results) {
    if (text(item, "type") != "send_channel_message") continue;
    const auto skipped = item.find("skipped");
    // Only a boolean true counts as skipped. Such an item is left as it was, without a "sent"
    // member.
    if (skipped != item.end() && skipped->second.is_boolean() && skipped->second.get<bool>()) {
      continue;
    }
    const bridge::SendOutcome outcome =
        s.bridge->SendChannelMessage(text(item, "channel"), text(item, "message"));
    // A failed delivery is recorded in its own item and the loop goes on, so later messages are
    // still tried.
    if (outcome.error) {
      item["sent"] = false;
      item["error"] = *outcome.error;
      continue;
    }
    item["sent"] = true;
    // The count is optional in the bridge's answer: a body of {"sentCount": 2} records 2, while a
    // body that is no object or lacks the member records 0 beside "sent" true.
    const base::Json* count =
        outcome.body.is_object() ? base::FindMember(outcome.body, "sentCount") : nullptr;
    item["sentCount"] = count != nullptr ? *count : base::Json(0);
  }
}

}  // namespace orvi::server
