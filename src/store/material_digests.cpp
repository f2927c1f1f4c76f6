/*
 * Condenses a Markdown reply into a short summary and a list of key points, and stores the result
 * as one row per material path. BuildMaterialDigestFromAI assembles a digest in memory from the
 * text routines; UpsertMaterialDigest fills the gaps, normalises the points again, writes the row
 * and reads it back through GetMaterialDigest. The text routines share nothing but two compiled
 * patterns. The database functions each take the store's lock for their own statement and turn
 * SQLite exceptions into the store's errors.
 */
#include "store/material_digests.h"

#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <re2/re2.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr std::size_t kSummaryRunes = 150;
// A first line this long makes the summary alone; a shorter one is joined by a second. Lines of 40
// and 60 characters give 101 with the blank between them.
constexpr std::size_t kSummaryEnoughRunes = 110;
constexpr std::size_t kKeyPointRunes = 120;
constexpr std::size_t kMaxKeyPoints = 8;
constexpr std::size_t kMaxBullets = 6;

// One leading Markdown heading, bullet, number or quote mark.
const RE2& listMark() {
  // A blank must follow every mark but ">", so "#tag" and "1.5 km" stay whole. The static is
  // compiled on first use and shared by all later calls.
  static const RE2 kListMark(R"(^(#{1,6}\s+|[-*•·]\s+|\d+[\.、\)]\s+|>+\s*))");
  return kListMark;
}

const RE2& numberMark() {
  static const RE2 kNumberMark(R"(^\d+[\.、\)]\s+)");
  return kNumberMark;
}

// The views point into `text`, which must outlive them; callers therefore hold the trimmed string
// in a local. Empty text gives one empty line, not none.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// `what` must not be empty: an empty match erases nothing and the loop would not end. The search
// goes on from the erased place, so "****" loses both pairs.
void eraseAll(std::string& s, std::string_view what) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

// The limit leaves out the ellipsis: a text cut at 150 comes out 151 characters long.
std::string cut(const std::string& text, std::size_t runes) {
  if (base::RuneCount(text) <= runes) return text;
  return base::TruncateRunes(text, runes) + "…";
}

// The text without its leading run of bullet marks and blanks.
std::string_view stripBulletRun(std::string_view s) {
  // Marks may be mixed and need no blank after them, unlike in listMark: "- • x" gives "x" and
  // "-5" gives "5". The two dots take several bytes each in UTF-8, hence the prefix tests in place
  // of a char comparison.
  while (!s.empty()) {
    if (s[0] == '-' || s[0] == '*' || s[0] == ' ') {
      s.remove_prefix(1);
    } else if (base::StartsWith(s, "•")) {
      s.remove_prefix(std::string_view("•").size());
    } else if (base::StartsWith(s, "·")) {
      s.remove_prefix(std::string_view("·").size());
    } else {
      break;
    }
  }
  return s;
}

std::string keyPointsJson(const std::vector<std::string>& points) {
  base::Json list = base::Json::array();
  for (const auto& p : points) list.push_back(p);
  return base::Dump(list);
}

}  // namespace

// The first trim lets the anchored pattern see the mark. The last removes blanks that the erased
// markers leave bare: "** a **" becomes " a ", then "a". Replace takes off one mark only, so "> -
// x" gives "- x".
std::string CleanMarkdownLine(std::string_view line) {
  std::string s = base::TrimSpace(line);
  RE2::Replace(&s, listMark(), "");
  eraseAll(s, "**");
  eraseAll(s, "__");
  eraseAll(s, "`");
  return base::TrimSpace(s);
}

std::string ExtractConciseSummary(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  const std::vector<std::string_view> lines = splitLines(trimmed);

  std::vector<std::string> taken;
  std::size_t taken_runes = 0;
  for (std::string_view raw : lines) {
    const std::string line = base::TrimSpace(raw);
    // Only the fence lines themselves are passed over; the lines between two fences count as text.
    if (line.empty() || base::StartsWith(line, "---") || base::StartsWith(line, "```")) continue;
    // Headings are skipped only until something is taken. "# Title", "First", "## Next" on three
    // lines give "First Next".
    if (taken.empty() && base::StartsWith(line, "#")) continue;
    std::string cleaned = CleanMarkdownLine(line);
    if (cleaned.empty()) continue;
    taken_runes += base::RuneCount(cleaned);
    taken.push_back(std::move(cleaned));
    if (taken.size() >= 2 || taken_runes >= kSummaryEnoughRunes) break;
  }
  if (taken.empty()) {
    // Only headings and rules: the first line that says anything at all.
    for (std::string_view raw : lines) {
      // Here headings count too: a text that is only "# Plan" gives "Plan".
      if (std::string cleaned = CleanMarkdownLine(raw); !cleaned.empty()) {
        taken.push_back(std::move(cleaned));
        break;
      }
    }
  }
  std::string joined;
  for (const auto& part : taken) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  // Single lines have no limit of their own, so the cut has to come after the join: 100 and 90
  // characters make 191, cut to 150 and the ellipsis.
  return cut(joined, kSummaryRunes);
}

std::vector<std::string> ExtractBulletKeyPoints(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::vector<std::string> points;
  for (std::string_view raw : splitLines(trimmed)) {
    const std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    const bool bullet = base::StartsWith(line, "- ") || base::StartsWith(line, "* ") ||
                        base::StartsWith(line, "• ") || RE2::PartialMatch(line, numberMark());
    if (!bullet) continue;
    std::string cleaned = CleanMarkdownLine(line);
    // Counted after cleaning, so marks do not help a short line through: "- **OK**" counts as 2
    // and is dropped.
    if (base::RuneCount(cleaned) <= 3) continue;
    points.push_back(std::move(cleaned));
    if (points.size() >= kMaxBullets) break;
  }
  return points;
}

std::vector<std::string> NormalizeKeyPoints(const std::vector<std::string>& points) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  for (const auto& raw : points) {
    const std::string trimmed = base::TrimSpace(raw);
    std::string point = base::TrimSpace(stripBulletRun(trimmed));
    if (point.empty()) continue;
    // Cut before the comparison below, so points that differ only past character 120 count as
    // duplicates. A point already cut here has 121 characters, and a second pass cuts it to the
    // same 120 and ellipsis.
    point = cut(point, kKeyPointRunes);
    std::string lower = base::ToLower(point);
    bool seen = false;
    for (const auto& k : kept_lower) seen = seen || k == lower;
    if (seen) continue;
    kept.push_back(std::move(point));
    kept_lower.push_back(std::move(lower));
    // Blank and repeated points take no place, since only kept ones are counted.
    if (kept.size() >= kMaxKeyPoints) break;
  }
  return kept;
}

MaterialDigest BuildMaterialDigestFromAI(const AIDigestSource& from) {
  std::vector<std::string> points;
  for (const Action& a : from.Actions) {
    // The prefix keeps an action and a suggestion with the same text from being dropped as
    // duplicates. Actions come first, so they are the last to fall to the limit of 8.
    if (std::string s = base::TrimSpace(a.Summary); !s.empty()) points.push_back("待办：" + s);
  }
  for (const MemorySuggestion& m : from.Suggestions) {
    std::string s = base::TrimSpace(m.Title);
    if (s.empty()) s = base::TrimSpace(m.Content);
    if (!s.empty()) points.push_back("记忆：" + s);
  }
  // The test counts points before normalising: 5 points and 6 bullets make 11, of which
  // NormalizeKeyPoints keeps at most 8.
  if (points.size() < 6) {
    for (auto& bullet : ExtractBulletKeyPoints(from.Reply)) points.push_back(std::move(bullet));
  }

  MaterialDigest d;
  d.RelPath = base::TrimSpace(from.RelPath);
  d.Title = base::TrimSpace(from.Title);
  d.Details = base::TrimSpace(from.Reply);
  d.KeyPoints = NormalizeKeyPoints(points);
  d.Summary = ExtractConciseSummary(from.Reply);
  if (d.Summary.empty() && !d.KeyPoints.empty()) d.Summary = d.KeyPoints.front();
  // Entries with blank text, and those past the limit on key points, are counted as well.
  d.ActionCount = static_cast<std::int64_t>(from.Actions.size());
  d.MemoryCount = static_cast<std::int64_t>(from.Suggestions.size());
  d.Source = base::TrimSpace(from.Source);
  d.Engine = base::TrimSpace(from.Engine);
  d.MessageID = from.MessageID;
  return d;
}

MaterialDigest UpsertMaterialDigest(Store& store, const MaterialDigest& digest) {
  const std::string rel_path = base::TrimSpace(digest.RelPath);
  if (rel_path.empty()) throw orvi::Error("relPath 不能为空");
  const std::string title = base::TrimSpace(digest.Title);
  const std::string details = base::TrimSpace(digest.Details);
  std::string summary = base::TrimSpace(digest.Summary);
  if (summary.empty() && !details.empty()) summary = ExtractConciseSummary(details);
  std::string source = base::TrimSpace(digest.Source);
  if (source.empty()) source = "web";
  // One time for both columns, so a new row starts with equal stamps.
  const std::string now = base::NowISO();

  try {
    auto conn = store.Lock();
    // In the update part a bare column name is the stored value and `excluded` the new one.
    // created_at is not listed there, so it survives. ON CONFLICT needs rel_path to be unique in
    // the table.
    SQLite::Statement upsert(
        conn.db(),
        "INSERT INTO material_digests(rel_path, title, summary, details, key_points_json, "
        "action_count, memory_count, source, engine, message_id, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(rel_path) DO UPDATE SET "
        "title = CASE WHEN excluded.title <> '' THEN excluded.title ELSE title END, "
        "summary = excluded.summary, details = excluded.details, "
        "key_points_json = excluded.key_points_json, action_count = excluded.action_count, "
        "memory_count = excluded.memory_count, source = excluded.source, "
        "engine = CASE WHEN excluded.engine <> '' THEN excluded.engine ELSE engine END, "
        "message_id = CASE WHEN excluded.message_id > 0 THEN excluded.message_id "
        "ELSE message_id END, updated_at = excluded.updated_at");
    upsert.bind(1, rel_path);
    upsert.bind(2, title);
    upsert.bind(3, summary);
    upsert.bind(4, details);
    upsert.bind(5, keyPointsJson(NormalizeKeyPoints(digest.KeyPoints)));
    upsert.bind(6, digest.ActionCount);
    upsert.bind(7, digest.MemoryCount);
    upsert.bind(8, source);
    upsert.bind(9, digest.Engine);
    upsert.bind(10, digest.MessageID);
    upsert.bind(11, now);
    upsert.bind(12, now);
    upsert.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  // The lock above ended with the try block. Another writer may come in between, so this returns
  // the row as it stands now, and a row deleted meanwhile is an error.
  std::optional<MaterialDigest> stored = GetMaterialDigest(store, rel_path);
  if (!stored) throw StoreError("sql: no rows in result set");
  return std::move(*stored);
}

std::optional<MaterialDigest> GetMaterialDigest(Store& store, std::string_view rel_path) {
  try {
    auto conn = store.Lock();
    // Declared after `conn`, so the statement is finalised before the lock is given back.
    SQLite::Statement q(conn.db(), "SELECT * FROM material_digests WHERE rel_path = ?");
    // bind copies the text, so the temporary may end with this line.
    q.bind(1, base::TrimSpace(rel_path));
    if (!q.executeStep()) return std::nullopt;
    return ReadMaterialDigestRow(q);
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

std::map<std::string, MaterialDigest> ListMaterialDigests(Store& store) {
  std::map<std::string, MaterialDigest> out;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(), "SELECT * FROM material_digests");
    while (q.executeStep()) {
      MaterialDigest d = ReadMaterialDigestRow(q);
      // Copied before `d` is moved, so the key does not depend on the order in which the arguments
      // are used.
      std::string key = d.RelPath;
      out.emplace(std::move(key), std::move(d));
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

}  // namespace orvi::store
