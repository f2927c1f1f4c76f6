/*
 * Downloads a file while hashing it, and offers the same hash and a copy for files already on
 * disk. A download passes each body chunk through a size check, then to the file, then to the
 * digest, so the returned hash covers the bytes in the order they were written. Output files must
 * not exist beforehand, and they are flushed and closed before success is reported. Failures are
 * thrown and leave a partial file behind, which a PrivateFolder around it removes on destruction.
 */
#include "updater/download.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/ids.h"

namespace orvi::updater {
namespace {

constexpr char kTooLarge[] = "更新包超过安全体积上限";

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

[[noreturn]] void fileFailure(const char* action, const std::filesystem::path& path, int err) {
  throw orvi::Error(std::string(action) + " " + path.string() + ": " + errnoText(err));
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 over pieces fed in order.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw orvi::Error("cannot start a SHA-256 digest");
    }
  }
  void Add(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw orvi::Error("cannot compute a SHA-256 digest");
    }
  }
  // Finalizing ends the context, so call this once and add nothing afterwards. The 32 digest bytes
  // become 64 hexadecimal digits.
  std::string HexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &length) != 1) {
      throw orvi::Error("cannot compute a SHA-256 digest");
    }
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// O_EXCL makes an existing name an error, even a symbolic link, so a file put there earlier is
// never written through.
base::Fd createFile(const std::filesystem::path& path, unsigned mode) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.is_open()) fileFailure("cannot create", path, errno);
  // The mode as asked, whatever the process's umask.
  if (::fchmod(fd.get(), mode) != 0) fileFailure("cannot set the mode of", path, errno);
  return fd;
}

// A write may take fewer bytes than asked: if 6 of 10 are taken, the loop goes round again with
// the last 4. An interrupted call is repeated with nothing removed.
void writeAll(const base::Fd& fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fileFailure("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Release gives up the descriptor before the close, so that close's own result can be checked here
// instead of being lost in the destructor.
void syncAndClose(base::Fd& fd, const std::filesystem::path& path) {
  if (::fsync(fd.get()) != 0) fileFailure("cannot flush", path, errno);
  if (::close(fd.Release()) != 0) fileFailure("cannot close", path, errno);
}

// Reads a file piece by piece.
template <class Sink>
void readFile(const std::filesystem::path& path, Sink&& sink) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) fileFailure("cannot open", path, errno);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fileFailure("cannot read", path, errno);
    }
    if (n == 0) return;
    // The piece points into buf, which the next read overwrites, so a sink must use or copy it
    // before returning.
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// The whole text must be a number that fits 64 bits; "12a" or an overflowing value counts as no
// stated length.
std::optional<std::uint64_t> statedLength(const base::HttpResponse& head) {
  const std::optional<std::string> text = head.headers.Get("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

PrivateFolder::PrivateFolder(const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp replaces the X characters in place, so pattern holds the real name only after the
  // call.
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp makes the folder 0700 and never takes an existing name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw orvi::Error("cannot create a folder in " + parent.string() + ": " + errnoText(errno));
  }
  path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
  if (keep_) return;
  std::error_code ignored;
  // A folder that cannot be removed is left to the system's cleaning of its
  // temporary folder; nothing in it is ever started.
  std::filesystem::remove_all(path_, ignored);
}

std::string DownloadAndHash(const base::HttpClient& client, const Download& d) {
  base::Fd fd = createFile(d.file, 0600);
  Sha256 digest;
  std::uint64_t received = 0;
  bool too_large = false;

  base::HttpRequest request;
  request.url = d.url;
  request.headers.Set("User-Agent", d.user_agent);
  request.deadline = d.deadline;
  request.stop = d.stop;
  request.redirects = base::Redirects::HttpsOnly;
  // Bodies of other statuses are dropped here, so an error page never reaches the file; the status
  // itself is reported after Send.
  request.on_body = [&](const base::HttpResponse& head, std::string_view chunk) {
    if (head.status != 200) return false;
    // An absent length counts as 0 and passes, because the running count below still holds the
    // limit.
    if (received == 0 && statedLength(head).value_or(0) > d.max_bytes) {
      too_large = true;
      return false;
    }
    // Subtracting avoids overflow in a sum, and received never exceeds max_bytes, so the
    // difference can't wrap. With a limit of 100 and 90 received, a chunk of 10 fits and one of 11
    // is refused.
    if (chunk.size() > d.max_bytes - received) {
      too_large = true;
      return false;
    }
    received += chunk.size();
    writeAll(fd, chunk, d.file);
    digest.Add(chunk);
    return true;
  };
  const base::HttpResponse response = client.Send(request);
  if (response.status != 200) throw orvi::Error("HTTP " + std::to_string(response.status));
  if (too_large) throw orvi::Error(kTooLarge);
  syncAndClose(fd, d.file);
  return digest.HexDigest();
}

std::string FileSHA256(const std::filesystem::path& file) {
  Sha256 digest;
  readFile(file, [&](std::string_view piece) { digest.Add(piece); });
  return digest.HexDigest();
}

// The copy is not hashed on the way; a caller who needs proof of its content runs FileSHA256 on
// the result.
void CopyNewFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 unsigned mode) {
  base::Fd out = createFile(to, mode);
  readFile(from, [&](std::string_view piece) { writeAll(out, piece, to); });
  syncAndClose(out, to);
}

}  // namespace orvi::updater
