/*
 * Stores received files in one folder per local day and lists them with what is known about their
 * content. SaveInboxAttachment writes a file under a time-stamped name; ListInboxFiles walks the
 * tree and joins each file to its digest by relative path. For a file without a digest,
 * MatchLegacyDigestFromMessages looks for an older assistant reply that names it, and the digest
 * built from that reply is saved. Listing can therefore write to the store as well as read from
 * it.
 */
#include "notes/inbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <re2/re2.h>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "notes/names.h"
#include "store/assistant_log.h"
#include "store/material_digests.h"

namespace orvi::notes {
namespace {

// Applied after sorting, so the newest files are the ones kept; it also bounds the digest matching
// done for one listing.
constexpr std::size_t kListed = 80;
// The log is read once for the back-fill; the store answers a limit above
// its range with its default of the last 40 messages.
constexpr int kLegacyMessages = 120;

std::string twoDigits(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

std::string utcStamp(const struct timespec& ts) {
  return base::FormatRFC3339(base::TimePoint{std::chrono::seconds(ts.tv_sec)});
}

// Matches the "HHMMSS-" prefix that SaveInboxAttachment puts before a name and captures the rest,
// so "090507-plan.pdf" gives "plan.pdf".
const RE2& stampedName() {
  static const RE2 kPattern("^\\d{6}-(.+)$");
  return kPattern;
}

}  // namespace

base::Json ToJson(const InboxFileItem& item) {
  base::Json j = base::Json::object();
  j["relPath"] = item.RelPath;
  j["name"] = item.Name;
  j["kind"] = item.Kind;
  j["size"] = item.Size;
  j["url"] = item.URL;
  j["updatedAt"] = item.UpdatedAt;
  // The analysis fields are left out when empty or zero, so a file without a digest carries just
  // the six fields above.
  if (!item.Summary.empty()) j["summary"] = item.Summary;
  if (!item.Details.empty()) j["details"] = item.Details;
  if (!item.KeyPoints.empty()) j["keyPoints"] = item.KeyPoints;
  if (item.ActionCount != 0) j["actionCount"] = item.ActionCount;
  if (item.MemoryCount != 0) j["memoryCount"] = item.MemoryCount;
  if (!item.Source.empty()) j["source"] = item.Source;
  if (!item.Engine.empty()) j["engine"] = item.Engine;
  if (!item.AnalyzedAt.empty()) j["analyzedAt"] = item.AnalyzedAt;
  return j;
}

base::Json ToJson(const std::vector<InboxFileItem>& items) {
  base::Json list = base::Json::array();
  for (const InboxFileItem& item : items) list.push_back(ToJson(item));
  return list;
}

// Copies the analysis and leaves the file's own fields alone: the digest's UpdatedAt goes to
// AnalyzedAt, while the item's UpdatedAt stays the file's time.
void FillFromDigest(InboxFileItem& item, const store::MaterialDigest& digest) {
  item.Summary = digest.Summary;
  item.Details = digest.Details;
  item.KeyPoints = digest.KeyPoints;
  item.ActionCount = digest.ActionCount;
  item.MemoryCount = digest.MemoryCount;
  item.Source = digest.Source;
  item.Engine = digest.Engine;
  item.AnalyzedAt = digest.UpdatedAt;
}

StoredAttachment SaveInboxAttachment(const std::string& inbox_dir, std::string_view name,
                                     std::string_view mime, std::string_view bytes) {
  if (bytes.empty()) throw orvi::Error("附件数据为空");
  // The clock is read once, so the day folder, the stamp in the name and the reported time agree
  // even when the call runs across midnight.
  const base::TimePoint now = base::Now();
  const base::CivilTime local = base::CurrentZone().ToCivil(now);
  const std::string day = base::FormatDate(local);
  const std::string day_dir = inbox_dir + "/" + day;
  std::error_code ec;
  std::filesystem::create_directories(day_dir, ec);
  if (ec) throw orvi::Error("mkdir " + day_dir + ": " + ec.message());

  std::string stored = SanitizeArchiveName(name, "attachment");
  // The type decides the ending just for names without any dot; "scan.v2" stays as it is.
  if (stored.find('.') == std::string::npos) stored += ExtForMime(mime);
  const std::string stamp =
      twoDigits(local.hour) + twoDigits(local.minute) + twoDigits(local.second);
  NewFile file = CreateUniqueFile(day_dir, stamp + "-" + stored, 0600);
  const std::string path = day_dir + "/" + file.name;
  try {
    WriteWhole(file.fd, bytes, path);
  } catch (...) {
    // A file cut short is no material: nothing half-written stays behind.
    ::unlink(path.c_str());
    throw;
  }

  StoredAttachment out;
  // RelPath is also the key under which ListInboxFiles looks up the digest, so it must have the
  // same form as the path built there: relative to the inbox, with "/" between the elements.
  out.Item.RelPath = day + "/" + file.name;
  out.Item.Name = file.name;
  out.Item.Kind = DetectFileKind(file.name, mime);
  out.Item.Size = static_cast<std::int64_t>(bytes.size());
  out.Item.URL = "/inbox/" + out.Item.RelPath;
  out.Item.UpdatedAt = base::FormatRFC3339(now);
  std::error_code abs_ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, abs_ec);
  // When the path cannot be made absolute, it is handed out as built; the file is already stored,
  // so this is no reason to fail.
  out.Path = abs_ec ? path : absolute.lexically_normal().string();
  return out;
}

std::vector<InboxFileItem> ListInboxFiles(store::Store& store, const std::string& inbox_dir) {
  std::vector<InboxFileItem> items;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      inbox_dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    // lstat does not follow links, so a link is listed as an entry of its own, with the link's
    // size and time, even when it points to a folder.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    InboxFileItem item;
    item.RelPath = it->path().lexically_relative(inbox_dir).generic_string();
    item.Name = it->path().filename().string();
    item.Kind = DetectFileKind(item.Name, "");
    item.Size = static_cast<std::int64_t>(st.st_size);
    item.URL = "/inbox/" + item.RelPath;
    item.UpdatedAt = utcStamp(st.st_mtim);
    items.push_back(std::move(item));
  }
  // UpdatedAt is UTC text in whole seconds, so string order is time order; files of the same
  // second stay in the order the walk found them.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  if (items.size() > kListed) items.resize(kListed);

  std::map<std::string, store::MaterialDigest> digests;
  try {
    digests = store::ListMaterialDigests(store);
  } catch (const std::exception&) {
    // No digest to find: the files are listed without theirs.
  }
  // Filled when the first file without a digest comes up, and then shared by the rest, so the log
  // is not read at all when each listed file has one.
  std::optional<std::vector<store::AssistantMessage>> messages;
  for (InboxFileItem& item : items) {
    if (const auto found = digests.find(item.RelPath); found != digests.end()) {
      FillFromDigest(item, found->second);
      continue;
    }
    if (!messages) {
      try {
        messages = store::ListMessages(store, kLegacyMessages);
      } catch (const std::exception&) {
        // An empty list counts as loaded, so a failing store is not asked again for each remaining
        // file.
        messages.emplace();  // no older analysis to find
      }
    }
    std::optional<store::MaterialDigest> legacy = MatchLegacyDigestFromMessages(*messages, item);
    if (!legacy) continue;
    try {
      // Keeps the result under the file's path, so that later listings can find it among the
      // digests without searching the messages. If saving throws, the assignment does not happen
      // and `legacy` still holds the digest just built.
      legacy = store::UpsertMaterialDigest(store, *legacy);
    } catch (const std::exception&) {
      // Shown as found; the next listing tries to keep it again.
    }
    FillFromDigest(item, *legacy);
  }
  return items;
}

std::optional<store::MaterialDigest> MatchLegacyDigestFromMessages(
    const std::vector<store::AssistantMessage>& messages, const InboxFileItem& item) {
  if (messages.empty()) return std::nullopt;
  const std::size_t slash = item.RelPath.find('/');
  // The first path element is taken as the day the file arrived. A file lying directly in the
  // inbox has none, and then the match nearest the end of the list is used.
  const std::optional<std::string> day =
      slash == std::string::npos ? std::nullopt : std::optional(item.RelPath.substr(0, slash));
  std::string base_name = item.Name;
  std::string captured;
  // A remainder of one or two characters is too short to stand for the file, so "090507-ab" keeps
  // its whole name as the base name.
  if (RE2::FullMatch(item.Name, stampedName(), &captured) && base::RuneCount(captured) > 2) {
    base_name = captured;
  }
  const std::string lower_base = base::ToLower(base_name);
  const std::string lower_full = base::ToLower(item.Name);

  const auto matches = [&](const store::AssistantMessage& m) {
    for (const std::string& label : m.UsedTools) {
      const std::string lowered = base::ToLower(base::TrimSpace(label));
      const std::size_t marker = lowered.find(kArchiveMarker);
      if (marker == std::string::npos) continue;
      // The full stored name, stamp included, settles the match wherever it appears in a label
      // that holds the marker.
      if (lowered.find(lower_full) != std::string::npos) return true;
      // Otherwise the text after the marker is put through the same cleaning as stored names, so
      // that both sides are comparable; an empty result must not count, since each name ends with
      // an empty string.
      const std::string after = base::ToLower(SanitizeArchiveName(
          base::TrimSpace(lowered.substr(marker + std::strlen(kArchiveMarker))), ""));
      // The ending test also covers names that kept their stamp above: "ab" matches "090507-ab"
      // although the base name is the whole of it.
      if (!after.empty() && (after == lower_base || base::EndsWith(lower_full, after))) return true;
    }
    return false;
  };

  const store::AssistantMessage* newest = nullptr;
  // Goes from the end of the list to its start. The first match is held as a fallback, but a match
  // created on the file's day wins and ends the search: for a file of the 3rd, a reply of the 3rd
  // is preferred to one of the 4th that stands later in the list.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const store::AssistantMessage& m = *it;
    if (m.Role != "assistant" || base::TrimSpace(m.Content).empty() || m.UsedTools.empty())
      continue;
    if (!matches(m)) continue;
    if (day && base::StartsWith(m.CreatedAt, *day)) {
      // Points into `messages`, which the caller keeps alive for the whole call; the digest is
      // built from it before returning.
      newest = &m;
      break;
    }
    if (newest == nullptr) newest = &m;
  }
  if (newest == nullptr) return std::nullopt;
  return store::BuildMaterialDigestFromAI({.RelPath = item.RelPath,
                                           .Title = base_name,
                                           .Reply = newest->Content,
                                           .Actions = newest->Actions,
                                           .Suggestions = newest->MemorySuggestions,
                                           .Source = newest->InputMode,
                                           .Engine = newest->Engine,
                                           .MessageID = newest->ID});
}

}  // namespace orvi::notes
