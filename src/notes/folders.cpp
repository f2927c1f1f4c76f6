/*
 * Derives the notes and inbox folders from the database path and creates them on request.
 */
#include "notes/folders.h"

#include <filesystem>
#include <system_error>

namespace orvi::notes {
namespace {

std::string made(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir.string();
}

}  // namespace

std::string LocalHomeDir(const std::string& db_path) {
  const std::filesystem::path dir = std::filesystem::path(db_path).parent_path();
  // "/srv/data/a.db" and "/srv/a.db" both give "/srv"; "data/a.db" gives an empty path, which
  // makes "notes" relative to the working folder.
  if (dir.filename() == "data") return dir.parent_path().string();
  return dir.string();
}

std::string NotesDir(const std::string& db_path) {
  return made(std::filesystem::path(LocalHomeDir(db_path)) / "notes");
}

std::string InboxDir(const std::string& db_path) {
  return made(std::filesystem::path(LocalHomeDir(db_path)) / "inbox");
}

}  // namespace orvi::notes
