#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvi::store {

class Store;

using SectorList = std::vector<std::string>;

// The 8 names used while the owner has no list of their own.
const SectorList& StarterSectors();
// The 6 names written when an update would leave the list empty.
const SectorList& GenericSectors();
// The sector of a task created without one (the last starter name).
const std::string& PersonalSector();

// Trims each name, drops blank ones, ones over 20 characters and later
// duplicates ignoring case, and keeps at most 24. May be empty.
SectorList CleanSectors(const SectorList& names);

// The list stored in `custom_sectors`: the cleaned JSON list of texts, or the
// starter list when the text is blank, not such a list, or cleans to nothing.
SectorList ParseSectors(std::string_view stored);

// The current list (a failed read counts as no list of the owner's own).
SectorList GetSectors(Store& store);

// Appends a new sector; false when the name is blank or too long, already
// listed (ignoring case), the list is full, or the write failed. Inside a
// transaction it joins it; the caller then holds SectorMu() already (lock
// order: sector lock before the connection).
bool EnsureSector(Store& store, std::string_view name);

// Replaces the whole list (cleaned; the generic list when that leaves nothing)
// and returns what was written. Throws StoreError.
SectorList UpdateSectors(Store& store, const SectorList& names);

// Renames a sector in the list and on every task and project that carries
// the old name exactly, in one transaction; a name not listed is appended.
// Throws orvi::Error with "板块名称不能为空" / "板块名称不能超过 20 个字", or
// StoreError.
SectorList RenameSector(Store& store, std::string_view old_name, std::string_view new_name);

// Shared by UpdateSectors and EnsureSector; the caller holds SectorMu().
SectorList UpdateSectorsLocked(Store& store, const SectorList& names);

}  // namespace orvi::store
