#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// The stored analyses of received materials (table material_digests), keyed
// by the material's path relative to the inbox or notes folder. Character
// counts below are code points.

// The digest of an assistant reply, not stored and without time stamps: key
// points from the actions ("待办：" + summary), the suggestions ("记忆：" +
// title, else content) and, while fewer than 6, the reply's bullets, then
// normalised; the summary from the reply's first lines (else the first key
// point); the counts of everything given.
struct AIDigestSource {
  std::string RelPath;
  std::string Title;
  std::string Reply;
  std::vector<Action> Actions;
  std::vector<MemorySuggestion> Suggestions;
  std::string Source;
  std::string Engine;
  std::int64_t MessageID = 0;
};
MaterialDigest BuildMaterialDigestFromAI(const AIDigestSource& from);

// Inserts the digest, or merges it into the stored one in the same
// statement: a blank title, an empty engine and a message id of 0 keep the
// stored values, everything else is replaced and the creation time stays. The
// summary is taken from the details when blank, the key points are
// normalised, a blank source is "web". Returns the stored row. Throws
// orvi::Error "relPath 不能为空", or StoreError.
MaterialDigest UpsertMaterialDigest(Store& store, const MaterialDigest& digest);

// The digest of the trimmed path; none when there is none. Throws StoreError.
std::optional<MaterialDigest> GetMaterialDigest(Store& store, std::string_view rel_path);

// Every digest by its path. Throws StoreError.
std::map<std::string, MaterialDigest> ListMaterialDigests(Store& store);

// The text routines behind the digests; none of them fails.

// The line trimmed, without one leading heading, bullet, number or quote
// mark, and without every "**", "__" and backquote.
std::string CleanMarkdownLine(std::string_view line);

// The first one or two meaningful lines of a Markdown text joined by a blank
// (headings before them passed over), cut to 150 characters and "…".
std::string ExtractConciseSummary(std::string_view text);

// Up to 6 cleaned bullet and numbered lines of more than 3 characters, in
// order.
std::vector<std::string> ExtractBulletKeyPoints(std::string_view text);

// Up to 8 points: trimmed, leading bullet marks stripped, blank ones dropped,
// each cut to 120 characters and "…", later duplicates ignoring case dropped.
std::vector<std::string> NormalizeKeyPoints(const std::vector<std::string>& points);

}  // namespace orvi::store
