/*
 * Takes a request body off the connection in pieces and hands them to a receiver, by length or by
 * chunks. Both ways share readExactly for the data, while readLine handles the lines around
 * chunks. A false from any step ends the reading for good, since the position in the stream is
 * then no longer at a known boundary.
 */
#include "server/body_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace orvi::server {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
// A chunk-size line with its extensions.
constexpr std::size_t kChunkLineLimit = 4096;
// The trailer section, as the head's limits.
constexpr std::size_t kTrailerLineLimit = 8 * 1024;
constexpr std::size_t kTrailerLines = 100;
constexpr std::size_t kTrailerTotal = 64 * 1024;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the digit; other characters are taken for upper-case letters.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The size of a chunk-size line ("1a", "1a;name=value"); false for anything
// but hex digits before the extensions, or a size beyond 60 bits.
bool parseChunkSize(const std::string& line, std::uint64_t& size) {
  std::size_t end = 0;
  while (end < line.size() && isHexDigit(line[end])) ++end;
  // 15 digits of 4 bits make the 60 bits, so the sum below cannot overflow. Leading zeros count
  // towards the 15.
  if (end == 0 || end > 15) return false;
  if (end < line.size()) {
    // Only extensions may follow, after optional blanks.
    std::size_t pos = end;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    // "1a ;x" passes, but "1a " fails, because blanks are allowed only in front of an extension.
    if (pos == line.size() || line[pos] != ';') return false;
  }
  size = 0;
  // For "1a" the size goes from 0 to 1 and then to 1 * 16 + 10 = 26.
  for (std::size_t i = 0; i < end; ++i) size = size * 16 + static_cast<unsigned>(hexValue(line[i]));
  return true;
}

}  // namespace

bool BodyStreamReader::Read(const std::function<bool(const char*, std::size_t)>& receiver) {
  if (framing_.chunked) return readChunked(receiver);
  // A head without a length gives 0, which succeeds without calling the receiver.
  return readExactly(static_cast<std::size_t>(framing_.content_length.value_or(0)), receiver);
}

bool BodyStreamReader::readExactly(std::size_t length,
                                   const std::function<bool(const char*, std::size_t)>& receiver) {
  std::array<char, kPiece> buf;
  while (length > 0) {
    // Never asks for more than is left, so bytes after the body stay in the stream: 100,000 bytes
    // take at least two reads, of at most 65,536 each.
    const ssize_t n = stream_.read(buf.data(), std::min(length, buf.size()));
    if (n <= 0) return false;
    length -= static_cast<std::size_t>(n);
    if (!receiver(buf.data(), static_cast<std::size_t>(n))) return false;
  }
  return true;
}

bool BodyStreamReader::readLine(std::string& line, std::size_t limit) {
  line.clear();
  char c = 0;
  while (true) {
    // One byte at a time, so nothing beyond the line feed is consumed.
    if (stream_.read(&c, 1) != 1) return false;
    if (c == '\n') break;
    // The extra byte is room for the carriage return; with limit 0 only "\r\n" gets through.
    if (line.size() >= limit + 1) return false;
    line.push_back(c);
  }
  if (line.empty() || line.back() != '\r') return false;
  line.pop_back();
  return true;
}

bool BodyStreamReader::readChunked(const std::function<bool(const char*, std::size_t)>& receiver) {
  std::string line;
  while (true) {
    std::uint64_t size = 0;
    if (!readLine(line, kChunkLineLimit) || !parseChunkSize(line, size)) return false;
    if (size == 0) break;
    if (!readExactly(static_cast<std::size_t>(size), receiver)) return false;
    // The data of a chunk must be followed by a bare CRLF.
    if (!readLine(line, 0) || !line.empty()) return false;
  }
  // The trailer section ends with an empty line; its fields are not used.
  std::size_t total = 0;
  for (std::size_t lines = 0;; ++lines) {
    // Allows 100 fields plus the closing empty line.
    if (lines > kTrailerLines || !readLine(line, kTrailerLineLimit)) return false;
    if (line.empty()) return true;
    total += line.size() + 2;
    if (total > kTrailerTotal) return false;
  }
}

}  // namespace orvi::server
