/*
 * Answers the HTTP requests for mounts, memories and reminders, and sends the files inside a
 * mount. A typical handler checks its input first, then calls the store or the mounts layer, and
 * turns an exception into a JSON error with a status. Handlers that change a record call
 * addFreshLists only after the change has gone through, so the answer carries the new state. Reads
 * that merely support an answer are caught on their own and fall back to an empty or null value.
 * The file route differs: it resolves the path inside the mount, then hands it to serveFile, which
 * answers errors in plain text.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "ai/distill.h"
#include "base/text.h"
#include "mounts/browse.h"
#include "mounts/local_dirs.h"
#include "mounts/picker.h"
#include "mounts/safe_path.h"
#include "mounts/search.h"
#include "server/body.h"
#include "server/fresh_lists.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/static_serve.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/mounts_store.h"
#include "store/reminders.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

constexpr char kMountMissing[] = "挂载目录不存在";
constexpr char kNoFolderChosen[] = "请至少选择一个本地目录";
constexpr char kBadMemoryID[] = "无效的记忆 ID";
constexpr char kMemoryMissing[] = "记忆条目不存在";
constexpr char kBadReminderID[] = "无效的提醒 ID";
constexpr char kReminderMissing[] = "提醒不存在";
// 48 KiB, the size handlePreviewMount passes to ReadPreview.
constexpr long long kPreviewBytes = 49152;
constexpr int kSearchLimit = 30;
constexpr int kDistillMessages = 30;
// Upper bound of one read in serveFile, so memory per reply stays small whatever the file size. A
// file of 200000 bytes goes out in four reads: three of 65536 and one of 3392.
constexpr std::size_t kFileChunk = 64 * 1024;

// Every mount as JSON; null when they cannot be read (the follow-up lists
// of an answer never fail it).
base::Json mountsOrNull(store::Store& store) {
  try {
    base::Json list = base::Json::array();
    for (const store::Mount& m : store::ListMounts(store)) list.push_back(store::ToJson(m));
    return list;
  } catch (const std::exception&) {
    // The callers have already changed the store by now, so an error answer here would report a
    // change that took effect as failed.
    return nullptr;
  }
}

// The last element of a path, as a file-path base: trailing separators
// dropped, "/" for a path of separators only, "." for an empty one.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps the last character, so "//" ends as "/" and only an empty input is still
  // empty here.
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  // For "/data/papers/" the loop leaves "/data/papers", the last slash is at 5, and the result is
  // "papers". A path without a slash is returned whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The plain-text answers of the file route, which lies outside the API.
void plainAnswer(Response& res, int status, std::string_view text) {
  res.status = status;
  // Keeps the browser from guessing another type from the text.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// An HTTP date (IMF-fixdate), written without the locale.
std::string httpDate(std::time_t t) {
  // Both tables follow struct tm: tm_wday counts from 0 for Sunday, tm_mon from 0 for January.
  // Reordering either one would print wrong dates.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // Gives UTC, which the literal "GMT" below promises, and fills the caller's own tm, so parallel
  // requests share no buffer as they would with gmtime.
  gmtime_r(&t, &tm);
  // An IMF-fixdate with a four-digit year takes 29 characters and the terminator; snprintf cuts
  // anything longer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// An IMF-fixdate; std::nullopt for anything else.
std::optional<std::time_t> parseHttpDate(const std::string& text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Three characters from "%3s" plus the terminator; a wider conversion would need larger arrays.
  char day[4] = {};
  char month[4] = {};
  std::tm tm{};
  int year = 0;
  // All seven fields must convert. The weekday is read only to step over it and takes no part in
  // the result.
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", day, &tm.tm_mday, month, &year,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 7) {
    return std::nullopt;
  }
  const std::size_t m = kMonths.find(month);
  // A position inside the joined names is a month only on a multiple of 3: "Mar" is found at 6 and
  // gives month 2, while "anF" matches at 1, across two names, and is refused.
  if (m == std::string_view::npos || m % 3 != 0) return std::nullopt;
  tm.tm_mon = static_cast<int>(m / 3);
  tm.tm_year = year - 1900;
  // Reads the fields as UTC, the inverse of gmtime_r in httpDate. mktime would shift the result by
  // the local time zone and upset the comparisons in serveFile.
  return timegm(&tm);
}

// Whether a file of this name renders as an active document (one that can
// run scripts) in the browser.
bool isActiveType(std::string_view name, std::string_view type) {
  // Holds the whole last path element in lower case, not just the extension; the loop tests its
  // ending, so "A.SVG" matches ".svg". Without a slash, rfind gives npos, and npos + 1 wraps to 0,
  // which keeps the full name.
  const std::string ext = base::AsciiLower(name.substr(name.rfind('/') + 1));
  for (std::string_view e : {".html", ".htm", ".xhtml", ".xht", ".svg", ".xml"}) {
    if (base::EndsWith(ext, e)) return true;
  }
  // Catches names outside the list whose served type is still HTML or XML, such as
  // "image/svg+xml".
  return type.find("html") != std::string_view::npos || type.find("xml") != std::string_view::npos;
}

// Serves a regular file of a mount as a file server does: the type from the
// name, its modification time with the conditional requests on it, and a
// single byte range. The file is read while the reply is sent.
void serveFile(const Request& req, Response& res, const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the check applies to the link's target. Directories and
  // devices get the same 404 as a missing file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    plainAnswer(res, 404, "404 page not found");
    return;
  }
  // Opened before any header is set, so an unreadable file can still get a 403. It is shared
  // because the content provider below runs after this function has returned and must be copyable,
  // which an ifstream is not.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) {
    plainAnswer(res, 403, "Forbidden");
    return;
  }
  const std::string type = StaticContentType(path);
  res.set_header("X-Content-Type-Options", "nosniff");
  // A page of a mount renders in a sandbox of its own origin, so that it
  // cannot drive the API with the owner's rights.
  if (isActiveType(path, type)) {
    // "allow-same-origin" is absent from the list, and that absence is what gives the page its
    // separate origin. Adding it would undo the rule above, as scripts are allowed.
    res.set_header("Content-Security-Policy", "sandbox allow-scripts allow-popups allow-forms");
  }
  // Whole seconds only, because HTTP dates carry no fraction. With the fraction kept, a file would
  // look newer than its own Last-Modified value and never match it.
  const std::time_t mtime = st.st_mtim.tv_sec;
  // Set before the conditional checks, so the 412 and 304 answers carry it too.
  res.set_header("Last-Modified", httpDate(mtime));
  // A missing or unreadable date gives nullopt, and the condition is then ignored.
  if (const auto since = parseHttpDate(req.Header("If-Unmodified-Since"));
      since && mtime > *since) {
    res.status = 412;
    return;
  }
  // If-None-Match takes precedence over this header in HTTP, so its mere presence turns the date
  // check off. No entity tag is compared here, and such a request goes on to the normal reply.
  if (const auto since = parseHttpDate(req.Header("If-Modified-Since"));
      since && req.Header("If-None-Match").empty() && mtime <= *since) {
    res.status = 304;
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = 0;
  std::uint64_t length = size;
  std::string range = req.Header("Range");
  // A range holds only for the version it names.
  const std::string if_range = base::TrimSpace(req.Header("If-Range"));
  if (!if_range.empty()) {
    const auto at = parseHttpDate(if_range);
    // The date must equal the file's exactly. An entity tag does not parse as a date, so it drops
    // the range as well and the client gets the whole file instead of a piece of another version.
    if (!at || *at != mtime) range.clear();
  }
  res.set_header("Accept-Ranges", "bytes");
  res.status = 200;
  // An empty file has no byte a range could select, so its Range header is ignored and it gets an
  // empty 200 instead of a 416.
  if (!range.empty() && size > 0) {
    // One range is served; several, or a header that does not parse, get the
    // whole file, which HTTP allows.
    std::vector<ByteRange> ranges;
    const RangeParse parsed = parseRanges(range, size, ranges);
    if (parsed == RangeParse::NoOverlap) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      plainAnswer(res, 416, "invalid range: failed to overlap");
      return;
    }
    if (parsed == RangeParse::Ok && ranges.size() == 1) {
      // For "bytes=100-199" of a 1000-byte file, start is 100 and length is 100. Both keep their
      // whole-file values when this branch is not taken.
      start = ranges[0].start;
      length = ranges[0].length;
      res.status = 206;
      res.set_header("Content-Range", contentRange(ranges[0], size));
    }
  }
  if (length == 0) {
    res.set_content("", type);
    return;
  }
  // httplib calls the provider repeatedly, with `offset` counted from the start of the body, until
  // `length` bytes are sent. The lambda's copy of `file` keeps the stream open until then.
  res.set_content_provider(
      static_cast<std::size_t>(length), type,
      [file, start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        std::string buf(std::min(want, kFileChunk), '\0');
        // Seeking on every call makes each read independent of the last position. With start 100
        // and offset 65536, reading begins at byte 65636.
        file->seekg(static_cast<std::streamoff>(start + offset));
        file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // May be less than asked for at the end of the file; only the bytes really read are sent.
        // A short read sets failbit, so a further call reads nothing, gets 0 and stops.
        const std::streamsize got = file->gcount();
        // A file cut short while it is sent ends the reply there.
        if (got <= 0) return false;
        return sink.write(buf.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace

void Server::handleListMounts(Request& /*req*/, Response& res) {
  try {
    // Created as an array so that a store without mounts answers [] and not null.
    base::Json list = base::Json::array();
    for (const store::Mount& m : store::ListMounts(store_)) list.push_back(store::ToJson(m));
    writeJSON(res, 200, {{"mounts", list}});
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

// A body that cannot be decoded and a mount that AddMount refuses both answer 400, with the
// exception's text as the message. Success is a 201 with the new mount and the full list.
void Server::handleAddMount(Request& req, Response& res) {
  std::string alias;
  std::string path;
  std::string description;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    alias = textMember(obj, "alias");
    path = textMember(obj, "path");
    description = textMember(obj, "description");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Mount mount;
  try {
    mount = store::AddMount(store_, alias, path, description);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer{{"mount", store::ToJson(mount)}, {"mounts", mountsOrNull(store_)}};
  addFreshLists(store_, answer, {"stats"});
  writeJSON(res, 201, answer);
}

void Server::handleBatchAddMounts(Request& req, Response& res) {
  struct Item {
    std::string alias;
    std::string path;
    std::string description;
  };
  // The whole body is read into this list before anything is stored, so a malformed entry is
  // noticed while the store is still unchanged.
  std::vector<Item> items;
  try {
    const base::Json body = decodeBody(req);
    const base::Json* obj = objectBody(body);
    const base::Json* list = obj ? member(*obj, "items") : nullptr;
    if (list && !list->is_null()) {
      // Joins the other body errors in the catch below, so a non-array gets the same answer as an
      // empty list.
      if (!list->is_array()) throw BodyError();
      for (const base::Json& entry : *list) {
        const base::Json* item = objectBody(entry);
        items.push_back(
            {textMember(item, "alias"), textMember(item, "path"), textMember(item, "description")});
      }
    }
  } catch (const BodyError&) {
    // Drops the entries read before the bad one too: if the third of three is malformed, none is
    // added.
    items.clear();
  }
  // A missing, null, empty or malformed list all end here with the same message.
  if (items.empty()) {
    writeErr(res, 400, kNoFolderChosen);
    return;
  }
  std::set<std::string> used;
  try {
    // Kept in lower case, so that stored aliases differing only in ASCII case count as one.
    for (const store::Mount& m : store::ListMounts(store_)) used.insert(base::AsciiLower(m.Alias));
  } catch (const std::exception&) {
    // Without the stored aliases the suggestions avoid only each other;
    // a clash replaces the stored mount, as an explicit alias would.
  }
  base::Json added = base::Json::array();
  for (const Item& item : items) {
    std::string alias = base::TrimSpace(item.alias);
    // Only a blank alias gets a suggestion; one the client gave is passed on as trimmed.
    if (alias.empty()) alias = mounts::SuggestAlias(item.path, used);
    std::string description = base::TrimSpace(item.description);
    // For the path "/data/papers/" the description becomes "papers 资料目录".
    if (description.empty()) description = lastElement(item.path) + " 资料目录";
    try {
      added.push_back(store::ToJson(store::AddMount(store_, alias, item.path, description)));
    } catch (const std::exception& e) {
      // The first refusal ends the request with its message. Entries added in earlier rounds are
      // not undone here, and those after it are not tried.
      writeErr(res, 400, e.what());
      return;
    }
  }
  base::Json answer{{"added", added}, {"mounts", mountsOrNull(store_)}};
  addFreshLists(store_, answer, {"stats"});
  writeJSON(res, 201, answer);
}

void Server::handlePickFolder(Request& /*req*/, Response& res) {
  std::vector<store::Mount> existing;
  try {
    existing = store::ListMounts(store_);
  } catch (const std::exception&) {
    // The suggestions then avoid nothing stored; the choice still stands.
  }
  try {
    // The mounts are passed along so the suggested aliases can avoid them. Cancelling is no error:
    // it answers 200 with `canceled` set, and only an exception gives 400.
    const mounts::FolderPick pick = mounts::PickLocalFolders(existing);
    base::Json folders = base::Json::array();
    for (const mounts::PickedFolder& f : pick.Folders) folders.push_back(mounts::ToJson(f));
    writeJSON(res, 200, {{"canceled", pick.Canceled}, {"folders", folders}});
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
  }
}

void Server::handleListLocalDirs(Request& req, Response& res) {
  mounts::LocalDirs dirs;
  try {
    // This is the one call whose failure fails the request; the lookup of mounted paths further
    // down is optional.
    dirs = mounts::ListLocalDirs(req.Query("path"));
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json list = base::Json::array();
  for (const mounts::LocalDirItem& d : dirs.Dirs) list.push_back(mounts::ToJson(d));
  base::Json shortcuts = base::Json::array();
  for (const mounts::ShortcutDir& s : dirs.Shortcuts) shortcuts.push_back(mounts::ToJson(s));
  // Keyed by path with the alias as value, so a client can look up a listed directory directly. If
  // two mounts share a path, the later one in the list supplies the alias.
  base::Json mounted = base::Json::object();
  try {
    for (const store::Mount& m : store::ListMounts(store_)) mounted[m.Path] = m.Alias;
  } catch (const std::exception&) {
    // Nothing is marked as mounted then.
  }
  writeJSON(res, 200,
            {{"path", dirs.Current},
             {"parent", dirs.Parent},
             {"dirs", list},
             {"shortcuts", shortcuts},
             {"mountedPaths", mounted}});
}

void Server::handleRemoveMount(Request& req, Response& res) {
  bool removed = false;
  try {
    // Two failures are kept apart: an exception means the store failed and gives 500, while false
    // means there was nothing to remove and gives 404.
    removed = store::RemoveMount(store_, req.PathValue("alias"));
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  if (!removed) {
    writeErr(res, 404, kMountMissing);
    return;
  }
  base::Json answer{{"deleted", true}, {"mounts", mountsOrNull(store_)}};
  addFreshLists(store_, answer, {"stats"});
  writeJSON(res, 200, answer);
}

void Server::handleBrowseMount(Request& req, Response& res) {
  std::optional<store::Mount> mount;
  try {
    mount = store::GetMountByAlias(store_, req.PathValue("alias"));
  } catch (const std::exception&) {
    // A failed lookup is treated like an unknown alias, so the client sees 404 and not 500. The
    // preview and file handlers do the same.
    mount.reset();
  }
  if (!mount) {
    writeErr(res, 404, kMountMissing);
    return;
  }
  const std::string rel = req.Query("path");
  try {
    base::Json entries = base::Json::array();
    // ListDir gets the query value unchanged, and the answer echoes it in "path". Whatever ListDir
    // throws becomes a 400 with its text.
    for (const mounts::FileEntry& e : mounts::ListDir(*mount, rel)) {
      entries.push_back(mounts::ToJson(e));
    }
    writeJSON(res, 200, {{"mount", store::ToJson(*mount)}, {"path", rel}, {"entries", entries}});
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
  }
}

void Server::handlePreviewMount(Request& req, Response& res) {
  const std::string alias = req.PathValue("alias");
  std::optional<store::Mount> mount;
  try {
    mount = store::GetMountByAlias(store_, alias);
  } catch (const std::exception&) {
    mount.reset();
  }
  if (!mount) {
    writeErr(res, 404, kMountMissing);
    return;
  }
  const std::string rel = req.Query("path");
  mounts::Preview preview;
  try {
    preview = mounts::ReadPreview(*mount, rel, kPreviewBytes);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // Builds the address of the file route from a copy, while "path" echoes the request as it came.
  // For "\docs\a.md" under the alias "work", the slashes turn, one leading slash goes, and the
  // result is "/mounts/work/docs/a.md".
  std::string url_path = rel;
  std::replace(url_path.begin(), url_path.end(), '\\', '/');
  if (!url_path.empty() && url_path.front() == '/') url_path.erase(0, 1);
  writeJSON(res, 200,
            {{"alias", alias},
             {"path", rel},
             {"ext", preview.Ext},
             {"content", preview.Text},
             {"url", "/mounts/" + alias + "/" + url_path}});
}

void Server::handleSearchMounts(Request& req, Response& res) {
  std::vector<store::Mount> all;
  try {
    all = store::ListMounts(store_);
  } catch (const std::exception&) {
    // A failed listing leaves no mounts to search, and the request still answers 200.
    all.clear();
  }
  base::Json hits = base::Json::array();
  for (const mounts::SearchHit& h : mounts::Search(all, req.Query("q"), kSearchLimit)) {
    hits.push_back(mounts::ToJson(h));
  }
  writeJSON(res, 200, {{"hits", hits}});
}

void Server::handleServeMountFile(Request& req, Response& res) {
  std::optional<store::Mount> mount;
  try {
    mount = store::GetMountByAlias(store_, req.PathValue("alias"));
  } catch (const std::exception&) {
    mount.reset();
  }
  std::error_code ec;
  // The mount is tested before it is dereferenced. The error_code overload reports a failure as
  // false instead of throwing, so a mount whose directory is gone gives 404.
  if (!mount || !std::filesystem::is_directory(mount->Path, ec)) {
    plainAnswer(res, 404, "404 page not found");
    return;
  }
  std::string path;
  try {
    // Must come before serveFile, which opens whatever path it is given without checking that it
    // lies inside the mount. A path refused here gives 403.
    path = mounts::ResolveSafePath(mount->Path, req.PathValue("rest"));
  } catch (const std::exception&) {
    plainAnswer(res, 403, "Forbidden");
    return;
  }
  serveFile(req, res, path);
}

void Server::handleListMemories(Request& req, Response& res) {
  try {
    base::Json list = base::Json::array();
    for (const store::Memory& m : store::ListMemories(store_, req.Query("category"))) {
      list.push_back(store::ToJson(m));
    }
    writeJSON(res, 200, {{"memories", list}});
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

void Server::handleCreateMemory(Request& req, Response& res) {
  store::Memory memory;
  try {
    decodeBody(req, memory);
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Memory stored;
  try {
    // The answer is built from the record the store returns, not from the one the client posted.
    stored = store::CreateMemory(store_, memory);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer{{"memory", store::ToJson(stored)}};
  addFreshLists(store_, answer, {"memories", "stats"});
  writeJSON(res, 201, answer);
}

// Offers new memories from recent messages without storing any; the client gets suggestions only.
// Settings, messages and known memories are read in separate try blocks, so a failed read costs
// only its own input and the run goes on with the rest.
void Server::handleDistillMemories(Request& /*req*/, Response& res) {
  store::Settings settings;
  std::vector<store::AssistantMessage> messages;
  std::vector<store::Memory> memories;
  try {
    settings = store::GetSettings(store_);
  } catch (const std::exception&) {
    settings.clear();
  }
  try {
    messages = store::ListMessages(store_, kDistillMessages);
  } catch (const std::exception&) {
    messages.clear();
  }
  try {
    memories = store::ListMemories(store_, "");
  } catch (const std::exception&) {
    memories.clear();
  }
  const ai::DistillResult result = ai::DistillMemories(messages, memories, settings);
  // DistillMemories reports its failure in the Error field, which has to be checked before the
  // suggestions are used.
  if (!result.Error.empty()) {
    writeErr(res, 500, "提炼记忆失败: " + result.Error);
    return;
  }
  base::Json suggestions = base::Json::array();
  for (const store::MemorySuggestion& s : result.Suggestions) {
    suggestions.push_back(store::ToJson(s));
  }
  writeJSON(res, 200, {{"suggestions", suggestions}, {"engine", result.Engine}});
}

void Server::handleUpdateMemory(Request& req, Response& res) {
  // parseID wants the entire text to be a number: "7" and "+7" give 7, while "7a", "+-7", an empty
  // text and a value beyond 64 bits give nullopt.
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kBadMemoryID);
    return;
  }
  store::MemoryPatch patch;
  try {
    decodeBody(req, patch);
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Memory memory;
  try {
    // Unlike the delete handler, this one has no 404 of its own: whatever UpdateMemoryMeta throws
    // is answered as 400.
    memory = store::UpdateMemoryMeta(store_, *id, patch);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer{{"memory", store::ToJson(memory)}};
  addFreshLists(store_, answer, {"memories", "stats"});
  writeJSON(res, 200, answer);
}

void Server::handleDeleteMemory(Request& req, Response& res) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kBadMemoryID);
    return;
  }
  bool deleted = false;
  try {
    deleted = store::DeleteMemory(store_, *id);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  // False means no such memory was deleted. The check precedes the fresh lists, which are added
  // only after a real change.
  if (!deleted) {
    writeErr(res, 404, kMemoryMissing);
    return;
  }
  base::Json answer{{"deleted", true}};
  addFreshLists(store_, answer, {"memories", "stats"});
  writeJSON(res, 200, answer);
}

void Server::handleListReminders(Request& req, Response& res) {
  std::string scope = req.Query("scope");
  // A request without a scope lists the reminders under "all".
  if (scope.empty()) scope = "all";
  try {
    base::Json list = base::Json::array();
    for (const store::Reminder& r : store::ListReminders(store_, scope)) {
      list.push_back(store::ToJson(r));
    }
    writeJSON(res, 200, {{"reminders", list}});
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
  }
}

void Server::handleCreateReminder(Request& req, Response& res) {
  store::Reminder reminder;
  try {
    decodeBody(req, reminder);
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  store::Reminder stored;
  try {
    // As with memories, the stored record goes into the answer, and a refusal by the store is a
    // 400.
    stored = store::CreateReminder(store_, reminder);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  base::Json answer{{"reminder", store::ToJson(stored)}};
  addFreshLists(store_, answer, {"reminders", "stats"});
  writeJSON(res, 201, answer);
}

void Server::handleUpdateReminder(Request& req, Response& res) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kBadReminderID);
    return;
  }
  std::string status;
  try {
    const base::Json body = decodeBody(req);
    // Only "status" is read; other members of the body are ignored. The value is not checked here,
    // so a refusal has to come from UpdateReminderStatus as an exception.
    status = textMember(objectBody(body), "status");
  } catch (const BodyError& e) {
    writeErr(res, 400, e.what());
    return;
  }
  try {
    store::UpdateReminderStatus(store_, *id, status);
  } catch (const std::exception& e) {
    writeErr(res, 400, e.what());
    return;
  }
  // The changed reminder is not returned by itself; the client finds it in the fresh "reminders"
  // list.
  base::Json answer{{"ok", true}};
  addFreshLists(store_, answer, {"reminders", "stats"});
  writeJSON(res, 200, answer);
}

void Server::handleDeleteReminder(Request& req, Response& res) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) {
    writeErr(res, 400, kBadReminderID);
    return;
  }
  bool deleted = false;
  try {
    // Same split as for mounts and memories: an exception gives 500, false gives 404.
    deleted = store::DeleteReminder(store_, *id);
  } catch (const std::exception& e) {
    writeErr(res, 500, e.what());
    return;
  }
  if (!deleted) {
    writeErr(res, 404, kReminderMissing);
    return;
  }
  base::Json answer{{"deleted", true}};
  addFreshLists(store_, answer, {"reminders", "stats"});
  writeJSON(res, 200, answer);
}

}  // namespace orvi::server
