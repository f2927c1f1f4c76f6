#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/records.h"

namespace orvi::store {
class Store;
}

namespace orvi::notes {

// Received materials: files uploaded in the workbench or sent through a chat
// channel, kept in one folder per local day of the inbox.

// One received material in a list. The digest fields (Summary onwards) come
// from its material digest.
struct InboxFileItem {
  std::string RelPath;  // from the inbox folder, "/" separated; the digest's key
  std::string Name;
  std::string Kind;  // "image", "audio", "pdf", "doc" or "file"
  std::int64_t Size = 0;
  std::string URL;  // "/inbox/" + RelPath
  std::string UpdatedAt;
  std::string Summary;
  std::string Details;
  std::vector<std::string> KeyPoints;
  std::int64_t ActionCount = 0;
  std::int64_t MemoryCount = 0;
  std::string Source;
  std::string Engine;
  std::string AnalyzedAt;

  bool operator==(const InboxFileItem&) const = default;
};

// The digest fields are left out when empty or zero.
base::Json ToJson(const InboxFileItem& item);
base::Json ToJson(const std::vector<InboxFileItem>& items);

// Copies a digest's fields into the item (its update time as AnalyzedAt).
void FillFromDigest(InboxFileItem& item, const store::MaterialDigest& digest);

// A file stored in the inbox, and where it lies.
struct StoredAttachment {
  InboxFileItem Item;
  std::string Path;  // absolute
};

// Stores `bytes` as "<inbox>/<local date>/<HHMMSS>-<name>" (the name made
// safe, "attachment" when nothing is left of it, an extension from the MIME
// type added when it has none), private to the owner (0600); a name taken in
// the same second gets "-2", "-3", ... before its extension. Sets no size
// limit of its own. Throws orvi::Error "附件数据为空" for no bytes, or with
// the system's reason.
StoredAttachment SaveInboxAttachment(const std::string& inbox_dir, std::string_view name,
                                     std::string_view mime, std::string_view bytes);

// The 80 newest files of the inbox tree (every depth), each with its digest;
// a file without one gets a digest found again from an older analysis in the
// assistant log (which is stored). Never fails: what cannot be read is left
// out.
std::vector<InboxFileItem> ListInboxFiles(store::Store& store, const std::string& inbox_dir);

// The digest of an older analysis of the file, from the assistant messages
// (oldest first) whose archive label names it; std::nullopt when none does.
std::optional<store::MaterialDigest> MatchLegacyDigestFromMessages(
    const std::vector<store::AssistantMessage>& messages, const InboxFileItem& item);

// The text every archiving road puts into a used-tool label of the message
// it stores.
inline constexpr char kArchiveMarker[] = "归档 · ";

}  // namespace orvi::notes
