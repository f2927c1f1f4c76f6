#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/envelope.h"
#include "ai/prompt_text.h"
#include "server/assistant_road.h"
#include "store/records.h"

namespace orvi::server {

struct Services;

// The analysis of one received file by the assistant engine, shared by the
// workbench upload and the analysis of a file already in the inbox: the
// engine reads the file from the inbox, and what it made of it is kept as an
// assistant message whose actions wait for the owner and as the file's
// material digest.

// The largest text file whose whole text goes to the engine; larger ones
// are given by their path alone.
inline constexpr std::int64_t kExcerptLimit = 32768;

// A received file as the engine is told of it: a reference of kind "mount"
// with the file's relative path as id, `label`, and as snippet the line
// naming its path, kind and size, followed by its whole text for a "doc"
// file of at most kExcerptLimit bytes when `content` is given.
struct MaterialFile {
  std::string RelPath;
  std::string Path;  // absolute
  std::string Kind;
  std::int64_t Size = 0;
};
ai::ContextRef materialContextRef(const MaterialFile& file, const std::string& label,
                                  std::optional<std::string_view> content);

// One analysis: the command, the file's reference (none for a recording,
// which goes as its transcript), and where its steps are published.
struct MaterialRun {
  std::string Command;
  std::optional<ai::ContextRef> Ref;
  std::string Channel;       // of the progress events
  std::string ThinkingText;  // the "thinking" event before the engine runs
  std::string RelPath;       // the digest's key
  std::string Name;          // in the archive label and as the digest's title
};

struct MaterialAnalysis {
  ai::CommandResponse Reply;
  std::optional<store::AssistantMessage> Message;  // none when it could not be stored
  store::MaterialDigest Built;                     // the digest as built
  std::optional<store::MaterialDigest> Stored;     // none when it could not be stored
};

// Runs the engine on `run` with `context` (its history set by the caller),
// the inbox folder as the one extra folder it may read and no reminders,
// stores the assistant message (its archive label first) and the digest with
// source "web". Applies nothing. Never fails: what cannot be stored is
// missing from the result.
MaterialAnalysis analyseMaterial(Services& s, EngineContext& context, const MaterialRun& run);

// The folder of received files.
std::string inboxFolder(Services& s);

}  // namespace orvi::server
