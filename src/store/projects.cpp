/*
 * Validates, stores and finds projects, and attaches task counts that are worked out on reading
 * and never written to the project row. Creating and updating hold the project mutex from the
 * first check to the final read, because the uniqueness of names and slugs is checked here in code
 * against the full list. Both return the row as GetProject reads it back. Bad ids, bad aliases and
 * duplicates throw, whereas an unknown status or colour is replaced or ignored.
 */
#include "store/projects.h"

#include <array>
#include <memory>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/ids.h"
#include "base/text.h"
#include "base/time.h"
#include "store/errors.h"
#include "store/kept_reads.h"
#include "store/rows.h"
#include "store/sectors.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr char kDefaultColor[] = "#22c55e";
constexpr std::size_t kSlugBytes = 32;
constexpr std::size_t kMaxIDBytes = 64;
constexpr std::size_t kMaxAliasBytes = 32;

// A status added here also needs a rank in the CASE of readProjects, where unlisted values sort
// last.
constexpr std::array<std::string_view, 4> kStatuses = {"active", "paused", "completed", "archived"};

// Expects text already trimmed and lower-cased; the callers do that first.
bool isStatus(std::string_view s) {
  for (std::string_view known : kStatuses) {
    if (s == known) return true;
  }
  return false;
}

// Explicit ranges keep the answer independent of the locale and never take a byte of a multi-byte
// character for a letter.
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Upper-case letters are absent because NormalizeProjectSlug lower-cases its text before this
// test.
bool isSlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Throws orvi::Error when a caller's id breaks the id rule.
void validateProjectID(const std::string& id) {
  // From 1 to 64 bytes. Unlike an alias, an id may begin with "_" or "-".
  bool form = !id.empty() && id.size() <= kMaxIDBytes;
  for (char c : id) form = form && (isAsciiAlnum(c) || c == '_' || c == '-');
  if (!form) throw orvi::Error("项目 ID 只能包含字母、数字、下划线或连字符（最长 64 位）");
  const std::string lower = base::AsciiLower(id);
  // Compared in lower case, so "New" is refused like "new", while "new1" passes.
  if (lower == "all" || lower == "none" || lower == "new") {
    throw orvi::Error("项目 ID 不能使用保留词: " + id);
  }
}

// Fills the task counts of each project from one grouped count over the
// tasks. A failed count leaves them 0.
// Every project of `filter` ("" for all), with its task counts.
std::vector<Project> readProjects(Store& store, const std::string& filter);

void hydrateProjectCounts(Store& store, std::vector<Project>& projects) {
  if (projects.empty()) return;
  // From the pass the board's stats take too, kept between changes.
  std::shared_ptr<const TaskTally> tally;
  try {
    tally = TallyTasks(store);
  } catch (const std::exception&) {
    return;  // the counts stay 0: they are a view, never a reason to fail a read
  }
  for (Project& p : projects) {
    auto it = tally->by_project.find(p.ID);
    // A project without tasks has no entry in the tally and keeps its initial counts.
    if (it == tally->by_project.end()) continue;
    p.TotalTasks = it->second.total;
    p.DoneTasks = it->second.done;
    p.BlockedTasks = it->second.blocked;
    // Open means not done, and blocked tasks are not subtracted: 10 tasks with 4 done and 2
    // blocked give 6 open.
    p.OpenTasks = p.TotalTasks - p.DoneTasks;
  }
}

// Throws orvi::Error when another project (not `exclude_id`) has the name or
// the non-empty slug in any letter case; the first conflicting project in
// list order decides, its name before its slug.
void checkProjectUnique(Store& store, const std::string& exclude_id, const std::string& name,
                        const std::string& slug) {
  // The caller must hold the project mutex until its write is finished; otherwise two creations
  // with the same name could both pass before either row exists.
  const std::string want_name = base::ToLower(base::TrimSpace(name));
  const std::string want_slug = base::ToLower(base::TrimSpace(slug));
  // The full list, so a paused or archived project still occupies its name and slug.
  for (const Project& p : ListProjects(store, "all")) {
    // Without this a project being updated would conflict with itself. Creation passes an empty id
    // and skips none.
    if (!exclude_id.empty() && p.ID == exclude_id) continue;
    if (!want_name.empty() && base::ToLower(p.Name) == want_name) {
      throw orvi::Error("项目名称已存在：" + name);
    }
    // Empty slugs never conflict, so any number of projects can go without one.
    if (!want_slug.empty() && !p.Slug.empty() && base::ToLower(p.Slug) == want_slug) {
      throw orvi::Error("项目别名已存在：@" + slug);
    }
  }
}

// Reads the row back after a write, which gives the caller the stored values together with the
// task counts.
Project mustGet(Store& store, const std::string& id) {
  std::optional<Project> p = GetProject(store, id);
  if (!p) throw ProjectNotFound(id);  // only when another process deleted it meanwhile
  return std::move(*p);
}

}  // namespace

std::string NormalizeProjectStatus(std::string_view status) {
  std::string s = base::ToLower(base::TrimSpace(status));
  // " Paused " gives "paused"; an unknown word such as "done" gives "active".
  return isStatus(s) ? s : "active";
}

std::string NormalizeProjectSlug(std::string_view text) {
  // Traced for " My App (v2)! ": trimming and lower-casing give "my app (v2)!", the loop turns
  // that into "my-app-v2-", and cutting the separators at both ends leaves "my-app-v2".
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string slug;
  bool in_run = false;
  for (char c : lower) {
    if (isSlugChar(c)) {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      // A blank, punctuation or a whole multi-byte character: one "-" per run.
      slug += '-';
      in_run = true;
    }
  }
  const std::size_t first = slug.find_first_not_of("-_");
  // Text without a single ASCII letter or digit, such as a name wholly in Chinese, leaves only
  // separators here and has no slug.
  if (first == std::string::npos) return "";
  const std::size_t last = slug.find_last_not_of("-_");
  slug = slug.substr(first, last - first + 1);
  // The slug is pure ASCII at this point, so a cut at 32 bytes cannot split a character.
  if (slug.size() > kSlugBytes) slug.resize(kSlugBytes);
  return slug;
}

std::string NormalizeProjectColor(std::string_view color) {
  std::string c = base::TrimSpace(color);
  // Accepts "#" and six hex digits in either case, and keeps the case as given; "#fff" and "red"
  // both end as the default colour.
  bool ok = c.size() == 7 && c[0] == '#';
  for (std::size_t i = 1; ok && i < c.size(); ++i) ok = isHexDigit(c[i]);
  return ok ? c : kDefaultColor;
}

bool IsValidAlias(std::string_view alias) {
  // The empty test has to come before alias[0] is read. The mounts store also uses this rule
  // before it names a link after an alias: neither "/" nor "." is admitted, so an accepted alias
  // stays a plain entry of the mounts folder. Keep that in mind before widening the set.
  if (alias.empty() || alias.size() > kMaxAliasBytes || !isAsciiAlnum(alias[0])) return false;
  for (char c : alias) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::vector<Project> ListProjects(Store& store, std::string_view status) {
  std::string filter = base::ToLower(base::TrimSpace(status));
  // Any word that is no status, "all" included, means every project and not an empty result.
  if (!isStatus(filter)) filter.clear();
  // All projects, with counts that take a pass over the tasks, are read by
  // every health and bootstrap record: kept until the database changes.
  if (filter.empty())
    return store.Kept().all_projects.Get(store, [&] { return readProjects(store, ""); });
  // A list filtered by status is read anew on each call; only the full list is kept.
  return readProjects(store, filter);
}

namespace {

std::vector<Project> readProjects(Store& store, const std::string& filter) {
  std::vector<Project> out;
  try {
    auto conn = store.Lock();
    // An empty filter makes the first test true for each row. The id comes last in the order to
    // settle equal update times, which keeps the first match in FindProjectByRef and
    // checkProjectUnique predictable.
    SQLite::Statement q(conn.db(),
                        "SELECT * FROM projects WHERE ?1 = '' OR status = ?1 "
                        "ORDER BY CASE status WHEN 'active' THEN 0 WHEN 'paused' THEN 1 "
                        "WHEN 'completed' THEN 2 WHEN 'archived' THEN 3 ELSE 4 END, "
                        "updated_at DESC, id");
    q.bind(1, filter);
    while (q.executeStep()) out.push_back(ReadProjectRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  // Comes after the try block, so the connection taken there has been released before the tally is
  // asked for.
  hydrateProjectCounts(store, out);
  return out;
}

}  // namespace

std::optional<Project> GetProject(Store& store, std::string_view raw_id) {
  const std::string id = base::TrimSpace(raw_id);
  if (id.empty()) return std::nullopt;
  // Holds at most one project; it is a vector because hydrateProjectCounts works on one.
  std::vector<Project> found;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(), "SELECT * FROM projects WHERE id = ?");
    q.bind(1, id);
    if (q.executeStep()) found.push_back(ReadProjectRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  if (found.empty()) return std::nullopt;
  hydrateProjectCounts(store, found);
  return std::move(found.front());
}

std::optional<Project> FindProjectByRef(Store& store, std::string_view raw_ref) {
  const std::string ref = base::TrimSpace(raw_ref);
  if (ref.empty()) return std::nullopt;
  try {
    // An id wins over names and slugs: when one project has the id "alpha" and another the name
    // "Alpha", the reference "alpha" gives the first.
    if (std::optional<Project> by_id = GetProject(store, ref)) return by_id;
  } catch (const orvi::Error&) {
    // A failed lookup by id still leaves the names and slugs to search.
  }
  const std::string lower = base::ToLower(ref);
  // The first match in list order wins, so an active project comes before an archived one. The
  // list is this call's own copy, and moving an element out of it leaves the kept list intact.
  for (Project& p : ListProjects(store, "all")) {
    if (base::ToLower(p.Name) == lower || (!p.Slug.empty() && base::ToLower(p.Slug) == lower)) {
      return std::move(p);
    }
  }
  return std::nullopt;
}

Project CreateProject(Store& store, const Project& project) {
  // Held until the return, so no other create or update in this process can slip between the
  // uniqueness check and the insert.
  std::lock_guard lock(store.ProjectMu());

  const std::string name = base::TrimSpace(project.Name);
  if (name.empty()) throw orvi::Error("项目名称不能为空");
  std::string id = base::TrimSpace(project.ID);
  if (id.empty()) {
    id = base::GenID("p_");
  } else {
    validateProjectID(id);
  }
  std::string slug = NormalizeProjectSlug(project.Slug);
  // A missing slug is derived from the name and may still come out empty, which is accepted. An
  // update does not derive one: a blank slug there clears the stored slug.
  if (slug.empty()) slug = NormalizeProjectSlug(name);
  checkProjectUnique(store, "", name, slug);
  const std::string alias = base::TrimSpace(project.MountAlias);
  if (!alias.empty() && !IsValidAlias(alias)) throw orvi::Error("挂载目录别名格式无效");
  const std::string status = NormalizeProjectStatus(project.Status);
  const std::string color = NormalizeProjectColor(project.Color);
  const std::string now = base::NowISO();
  // Handled after the checks that can refuse the project, so a refused one does not reach
  // EnsureSector.
  const std::string sector = base::TrimSpace(project.Sector);
  // The project keeps its sector even when the list does not take it.
  if (!sector.empty()) EnsureSector(store, sector);

  try {
    auto conn = store.Lock();
    SQLite::Statement insert(conn.db(),
                             "INSERT INTO projects(id, name, slug, sector, status, color, owner, "
                             "due_date, goal, mount_alias, external_source, external_id, "
                             "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?)");
    insert.bind(1, id);
    insert.bind(2, name);
    insert.bind(3, slug);
    insert.bind(4, sector);
    insert.bind(5, status);
    insert.bind(6, color);
    insert.bind(7, base::TrimSpace(project.Owner));
    insert.bind(8, base::TrimSpace(project.DueDate));
    insert.bind(9, base::TrimSpace(project.Goal));
    insert.bind(10, alias);
    insert.bind(11, base::TrimSpace(project.ExternalSource));
    insert.bind(12, base::TrimSpace(project.ExternalID));
    insert.bind(13, now);
    insert.bind(14, now);
    insert.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return mustGet(store, id);
}

Project UpdateProject(Store& store, std::string_view id, const ProjectPatch& patch) {
  std::lock_guard lock(store.ProjectMu());

  std::optional<Project> found = GetProject(store, id);
  if (!found) throw ProjectNotFound(id);
  Project p = std::move(*found);

  if (patch.Name) {
    std::string name = base::TrimSpace(*patch.Name);
    // A blank name is ignored here, where creation throws, so the project keeps the name it has.
    if (!name.empty()) p.Name = std::move(name);
  }
  if (patch.Slug) p.Slug = NormalizeProjectSlug(*patch.Slug);
  // Runs on the merged values, so a patch of the slug alone is still checked together with the
  // stored name.
  checkProjectUnique(store, p.ID, p.Name, p.Slug);
  if (patch.Sector) {
    p.Sector = base::TrimSpace(*patch.Sector);
    if (!p.Sector.empty()) EnsureSector(store, p.Sector);
  }
  if (patch.Status) {
    std::string status = base::ToLower(base::TrimSpace(*patch.Status));
    // An unknown status leaves the stored one: "done" sent to a paused project keeps it paused,
    // where NormalizeProjectStatus would have made it active.
    if (isStatus(status)) p.Status = std::move(status);
  }
  if (patch.Color) p.Color = NormalizeProjectColor(*patch.Color);
  if (patch.Owner) p.Owner = base::TrimSpace(*patch.Owner);
  if (patch.DueDate) p.DueDate = base::TrimSpace(*patch.DueDate);
  if (patch.Goal) p.Goal = base::TrimSpace(*patch.Goal);
  if (patch.MountAlias) {
    // A blank alias is valid and removes the binding.
    std::string alias = base::TrimSpace(*patch.MountAlias);
    if (!alias.empty() && !IsValidAlias(alias)) {
      throw orvi::Error("绑定目录别名格式无效，仅允许字母、数字、下划线和连字符");
    }
    p.MountAlias = std::move(alias);
  }
  if (patch.ExternalSource) p.ExternalSource = base::TrimSpace(*patch.ExternalSource);
  if (patch.ExternalID) p.ExternalID = base::TrimSpace(*patch.ExternalID);

  try {
    auto conn = store.Lock();
    SQLite::Statement update(conn.db(),
                             "UPDATE projects SET name = ?, slug = ?, sector = ?, status = ?, "
                             "color = ?, owner = ?, due_date = ?, goal = ?, mount_alias = ?, "
                             "external_source = ?, external_id = ?, updated_at = ? WHERE id = ?");
    update.bind(1, p.Name);
    update.bind(2, p.Slug);
    update.bind(3, p.Sector);
    update.bind(4, p.Status);
    update.bind(5, p.Color);
    update.bind(6, p.Owner);
    update.bind(7, p.DueDate);
    update.bind(8, p.Goal);
    update.bind(9, p.MountAlias);
    update.bind(10, p.ExternalSource);
    update.bind(11, p.ExternalID);
    // Set even when the patch changed nothing, which moves the project to the front of its status
    // group in the list.
    update.bind(12, base::NowISO());
    update.bind(13, p.ID);
    update.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return mustGet(store, p.ID);
}

bool DeleteProject(Store& store, std::string_view raw_id) {
  const std::string id(raw_id);
  try {
    // Tasks outlive their project and only lose the reference to it. One transaction covers both
    // statements, so a failed deletion does not leave the tasks detached from a project that still
    // exists.
    auto txn = store.Begin();
    SQLite::Statement detach(txn.db(), "UPDATE tasks SET project_id = '' WHERE project_id = ?");
    detach.bind(1, id);
    detach.exec();
    SQLite::Statement del(txn.db(), "DELETE FROM projects WHERE id = ?");
    del.bind(1, id);
    // An unknown id matches no project row, and the result is then false without an error.
    const bool deleted = del.exec() > 0;
    txn.Commit();
    return deleted;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

}  // namespace orvi::store
