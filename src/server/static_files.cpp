/*
 * Builds an in-memory folder once and then answers lookups by exact name. The constructor hashes
 * each file, sorts the entries and derives the folder names from the paths; afterwards lookups
 * only read. Names and bytes stay views of the caller's data, while tags and folder names are
 * owned here.
 */
#include "server/static_files.h"

#include <algorithm>
#include <cstdio>

#include <openssl/evp.h>

namespace orvi::server {
namespace {

// The first 128 bits of the SHA-256 of `bytes`, quoted: a strong tag that
// changes whenever the file does.
std::string etagOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // An empty tag marks a failed hash; the file is then served without an ETag header.
    return {};
  }
  std::string tag = "\"";
  char hex[3];
  // 16 bytes give 32 hex digits, so a full tag is 34 characters with its quotes.
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    tag += hex;
  }
  tag += '"';
  return tag;
}

}  // namespace

StaticFolder::StaticFolder(std::span<const std::pair<std::string_view, std::string_view>> files) {
  files_.reserve(files.size());
  for (const auto& [name, bytes] : files) files_.push_back({name, bytes, etagOf(bytes)});
  // find() searches by halves and relies on this order.
  std::sort(files_.begin(), files_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& file : files_) {
    const std::string_view name = file.name;
    // Every slash ends one parent path: "a/b/c.js" adds "a" and "a/b", and the set drops repeats.
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1)) {
      folders_.emplace(name.substr(0, slash));
    }
  }
}

const StaticFolder& StaticFolder::Workbench() {
  static const StaticFolder kWorkbench(EmbeddedStaticFiles());
  return kWorkbench;
}

const StaticFolder::Entry* StaticFolder::find(std::string_view name) const {
  const auto it =
      std::lower_bound(files_.begin(), files_.end(), name,
                       [](const Entry& file, std::string_view n) { return file.name < n; });
  // lower_bound gives the first name not less than `name`, which may be a different one.
  if (it == files_.end() || it->name != name) return nullptr;
  return &*it;
}

std::optional<std::string_view> StaticFolder::File(std::string_view name) const {
  const Entry* file = find(name);
  if (file == nullptr) return std::nullopt;
  return file->bytes;
}

std::string_view StaticFolder::ETag(std::string_view name) const {
  const Entry* file = find(name);
  return file == nullptr ? std::string_view() : std::string_view(file->etag);
}

bool StaticFolder::IsFolder(std::string_view name) const {
  return folders_.find(name) != folders_.end();
}

std::vector<std::string_view> StaticFolder::Names() const {
  std::vector<std::string_view> names;
  names.reserve(files_.size());
  for (const Entry& file : files_) names.push_back(file.name);
  return names;
}

}  // namespace orvi::server
