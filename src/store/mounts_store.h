#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace orvi::store {

class Store;

// The mounted material folders (table mounts). Each mount also has an entry
// named after its alias in the store's mounts folder: a link to its folder,
// kept for the owner's convenience; failures around the links are ignored,
// and the row alone decides whether a mount exists.

// Every mount in ascending id order, enabled or not. Throws StoreError.
std::vector<Mount> ListMounts(Store& store);

// The mount whose alias equals `alias` exactly (case-sensitive, untrimmed);
// none when there is no such row. Throws StoreError.
std::optional<Mount> GetMountByAlias(Store& store, std::string_view alias);

// Adds the mount, or updates the one with that alias (its id and creation
// time stay, it is enabled again). The alias is trimmed and must be an ASCII
// letter or digit followed by at most 31 letters, digits, "_" or "-"; the
// path is trimmed, "~/" expanded, made absolute and must name a folder.
// Then the link in the mounts folder is made anew. Returns the stored mount.
// Throws orvi::Error with the refusal, or StoreError.
Mount AddMount(Store& store, std::string_view alias, std::string_view path,
               std::string_view description);

// Deletes the mount with exactly this alias and then its link in the mounts
// folder (only a link: a real folder of that name stays). Whether a mount was
// deleted. Throws StoreError.
bool RemoveMount(Store& store, std::string_view alias);

}  // namespace orvi::store
