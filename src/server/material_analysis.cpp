/*
 * Turns a received file into a context reference, runs the assistant engine on it, and keeps the
 * answer in two linked records. analyseMaterial adapts the caller's EngineContext to the run,
 * publishes progress on the run's channel around the engine call, and then stores the message
 * before the digest, because the digest carries the message's id. Actions the engine proposes are
 * saved with the message and not carried out here. The inbox folder follows from the database
 * path, so it moves with the store.
 */
#include "server/material_analysis.h"

#include <utility>

#include "ai/command.h"
#include "notes/folders.h"
#include "notes/inbox.h"
#include "server/services.h"
#include "store/material_digests.h"
#include "store/store.h"

namespace orvi::server {

std::string inboxFolder(Services& s) {
  return notes::InboxDir(s.store.DBPath());
}

ai::ContextRef materialContextRef(const MaterialFile& file, const std::string& label,
                                  std::optional<std::string_view> content) {
  ai::ContextRef ref;
  ref.Kind = "mount";
  ref.ID = file.RelPath;
  ref.Label = label;
  ref.Snippet = "本地归档路径：" + file.Path + "（类型：" + file.Kind + "，大小：" +
                std::to_string(file.Size) + " 字节）";
  // The limit is checked against the text handed in, not against file.Size. 32768 bytes are still
  // included whole, 32769 leave just the path line; text is never cut to fit.
  if (content && file.Kind == "doc" &&
      static_cast<std::int64_t>(content->size()) <= kExcerptLimit) {
    ref.Snippet += "\n文件内容节选：\n" + std::string(*content);
  }
  return ref;
}

MaterialAnalysis analyseMaterial(Services& s, EngineContext& context, const MaterialRun& run) {
  ai::CommandOptions& options = context.Options;
  // The options arrive with the context, so refs and reminders already in them are dropped before
  // this run's own are set.
  options.ContextRefs.clear();
  if (run.Ref) options.ContextRefs.push_back(*run.Ref);
  options.ExtraDirs = {inboxFolder(s)};
  options.Reminders.clear();
  // The callback stays in context.Options after the return and refers to `s` and `run`, so neither
  // may be gone while it can still be called.
  options.OnStep = [&s, &run](const std::string& kind, const std::string& text) {
    s.broadcastProgress(kind, run.Channel, text);
  };

  MaterialAnalysis out;
  s.broadcastProgress("thinking", run.Channel, run.ThinkingText);
  out.Reply = ai::ProcessCommandWithOptions(run.Command, context.Tasks, context.Updates,
                                            context.Settings, options);
  s.broadcastProgress("done", run.Channel, "");

  // The label carries the archive marker, by which the analysis is found
  // again for a file that has lost its digest.
  std::vector<std::string> labels = {std::string("附件") + notes::kArchiveMarker + run.Name};
  labels.insert(labels.end(), out.Reply.UsedTools.begin(), out.Reply.UsedTools.end());
  // Applied is 1 when the reply proposes no actions, as nothing then waits for the owner. The
  // reply's fields are copied, since the whole reply is also returned to the caller.
  out.Message = trySaveMessage(s.store, {.Role = "assistant",
                                         .InputMode = "file",
                                         .Content = out.Reply.Reply,
                                         .Actions = out.Reply.Actions,
                                         .UsedTools = std::move(labels),
                                         .MemorySuggestions = out.Reply.MemorySuggestions,
                                         .Applied = out.Reply.Actions.empty() ? 1 : 0,
                                         .Engine = out.Reply.Engine});

  // Built even when the message could not be stored; MessageID is then 0.
  out.Built = store::BuildMaterialDigestFromAI({.RelPath = run.RelPath,
                                                .Title = run.Name,
                                                .Reply = out.Reply.Reply,
                                                .Actions = out.Reply.Actions,
                                                .Suggestions = out.Reply.MemorySuggestions,
                                                .Source = "web",
                                                .Engine = out.Reply.Engine,
                                                .MessageID = out.Message ? out.Message->ID : 0});
  try {
    out.Stored = store::UpsertMaterialDigest(s.store, out.Built);
  } catch (const std::exception&) {
    // The answer shows the digest as built (or none); the next analysis
    // stores it again.
  }
  return out;
}

}  // namespace orvi::server
