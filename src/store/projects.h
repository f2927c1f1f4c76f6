#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// Projects group tasks under a name and a short key (the slug the owner
// writes after "@"). Names are unique without regard to case, and so are
// non-empty slugs. Task counts are computed on every read. Create and update
// hold the store's project lock (and may take the sector lock inside it).

// The status to store on creation: one of active, paused, completed,
// archived (trimmed, lower-cased), else "active".
std::string NormalizeProjectStatus(std::string_view status);

// The slug of a text: lower-cased, blanks and every run of characters other
// than a-z, 0-9, "_" and "-" turned into one "-", "-" and "_" stripped from
// both ends, cut to 32 bytes. "My Project!" gives "my-project"; a name
// written only in Chinese characters gives "".
std::string NormalizeProjectSlug(std::string_view text);

// The trimmed colour when it is "#" and six hexadecimal digits (kept as
// written), else "#22c55e".
std::string NormalizeProjectColor(std::string_view color);

// Whether `alias` has the form of a folder alias: an ASCII letter or digit
// followed by at most 31 ASCII letters, digits, "_" or "-".
bool IsValidAlias(std::string_view alias);

// Projects of one status when `status` (trimmed, lower-cased) is one of the
// four, else all; active, paused, completed, archived, then most recently
// updated first. Throws StoreError.
std::vector<Project> ListProjects(Store& store, std::string_view status);

// The project with that id (trimmed); none for an empty or unknown id.
// Throws StoreError.
std::optional<Project> GetProject(Store& store, std::string_view id);

// The project an id, a name or a slug (trimmed) refers to: an id first, then
// the first project in list order whose name or non-empty slug equals the
// reference without regard to case. None for a blank reference. Throws
// StoreError.
std::optional<Project> FindProjectByRef(Store& store, std::string_view ref);

// Creates a project from the given id (checked; made by the store when
// empty), name, slug (from the name when it gives none), sector (offered to
// the sector list), status, colour, owner, due date, goal, mount alias and
// outside source and id, all trimmed. Returns it as stored. Throws
// orvi::Error with the refusal ("项目名称不能为空", the id, name, slug and alias
// rules), or StoreError.
Project CreateProject(Store& store, const Project& project);

// Applies the given fields of `patch`: a blank name is ignored, a slug is
// normalised (so it may clear), an unknown status is ignored, an invalid
// colour resets to "#22c55e". Returns the stored project. Throws
// ProjectNotFound ("项目不存在: <id>") for an unknown id, orvi::Error with the
// refusal, or StoreError.
Project UpdateProject(Store& store, std::string_view id, const ProjectPatch& patch);

// In one transaction takes every task of the project off it (the tasks stay)
// and deletes the project; its jobs stay. Whether a project was deleted.
// Throws StoreError.
bool DeleteProject(Store& store, std::string_view id);

}  // namespace orvi::store
