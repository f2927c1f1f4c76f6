#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvi::notes {

// Meeting notes: Markdown files the meeting-minute operation made, one per
// archived recording or transcript.

// One archived note in a list.
struct ArchivedNoteItem {
  std::string Name;  // file name in the notes folder, ".md" included
  std::string Title;
  std::int64_t Size = 0;
  std::string UpdatedAt;  // modification time, UTC
  std::string Preview;    // first text line, at most 100 characters and "…"

  bool operator==(const ArchivedNoteItem&) const = default;
};

base::Json ToJson(const ArchivedNoteItem& item);
base::Json ToJson(const std::vector<ArchivedNoteItem>& items);

// The ".md" files of the notes folder, newest first, with the title of the
// last "# " line (else the name without ".md") and the first line of text as
// preview. Never fails: an unreadable folder lists nothing.
std::vector<ArchivedNoteItem> ListArchivedNotes(const std::string& notes_dir);

// The text of a note file: the minute's Markdown, the line naming the
// recording's inbox path when there is one (`recording` non-empty), and the
// trimmed transcript in a folded section.
std::string NoteFileText(std::string_view markdown, std::string_view recording,
                         std::string_view transcript);

// Writes a new note "<local date>-<HHMMSS>-<title made safe>.md" (0644) and
// gives its file name; a name taken in the same second gets "-2", "-3", ...
// Throws orvi::Error with the system's reason (nothing is left behind then).
std::string WriteNote(const std::string& notes_dir, std::string_view title, std::string_view text);

}  // namespace orvi::notes
