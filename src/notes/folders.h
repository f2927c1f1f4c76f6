#pragma once

#include <string>

namespace orvi::notes {

// Where meeting notes and received files are kept: beside the folder of the
// database file, or beside its parent when that folder is named "data"
// (with the default database path, the home folder).

// The folder that holds "notes" and "inbox" for the database at `db_path`.
std::string LocalHomeDir(const std::string& db_path);

// LocalHomeDir + "notes" and + "inbox", each created (with its parents) when
// missing; a folder that cannot be made is left for the callers' own reads
// and writes to report.
std::string NotesDir(const std::string& db_path);
std::string InboxDir(const std::string& db_path);

}  // namespace orvi::notes
