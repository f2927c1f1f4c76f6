#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "platform/protect.h"

namespace orvi::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// EVP update calls take an int length; large values go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

[[noreturn]] void throwSystemError(const std::string& what, int err) {
  throw ProtectError(what + ": " + ::strerror(err) + ".");
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Removes the temporary key file at scope end; once linked, the key lives on
// under its final name.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() { ::unlink(path_.c_str()); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  std::string path_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Key bytes, wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// --- the key file ---

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) throwSystemError("Could not look up the home folder of the current user", rc);
    if (found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      throw ProtectError("Could not find the home folder of the current user.");
    }
    return pw.pw_dir;
  }
}

// The folder that holds the key, read from the environment at each call.
std::string keyFolder() {
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and would
  // make the key depend on the working folder, so it is ignored like an empty one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::string(xdg) + "/orvi";
  }
  return homeFolder() + "/.config/orvi";
}

// Makes `path` and its missing parents; folders made here are 0700 whatever the umask.
void makeFolders(const std::string& path) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) {
      ::chmod(part.c_str(), 0700);
      continue;
    }
    int err = errno;
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throwSystemError("Could not create the folder " + part, err == EEXIST ? ENOTDIR : err);
    }
  }
}

// Reads the key at `path`; null when there is none yet.
std::unique_ptr<Key> readKey(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return nullptr;
    throwSystemError("Could not open the secret key file " + path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    throwSystemError("Could not read the secret key file " + path, err);
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    // Replacing it would make every value protected so far unreadable.
    throw ProtectError("The secret key file " + path + " is damaged (it should hold exactly " +
                       std::to_string(kKeySize) + " bytes); it was left as it is.");
  }
  auto key = std::make_unique<Key>();
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key->bytes.data() + got, kKeySize - got);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      throwSystemError("Could not read the secret key file " + path, err);
    }
    if (n == 0) throw ProtectError("The secret key file " + path + " ended early.");
    got += static_cast<size_t>(n);
  }
  return key;
}

void writeAll(int fd, const unsigned char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      throwSystemError("Could not write the secret key file " + path, err);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Makes a new key at `path`, or reads the one another thread or process put
// there first. The key is complete in a temporary file before link() gives it
// its name, and link() never replaces, so every caller ends up with one key.
std::unique_ptr<Key> createKey(const std::string& folder, const std::string& path) {
  makeFolders(folder);

  std::string pattern = folder + "/.secret.key.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    int err = errno;
    throwSystemError("Could not create a key file in " + folder, err);
  }
  TempFileGuard guard(name.data());

  auto key = std::make_unique<Key>();
  if (RAND_priv_bytes(key->bytes.data(), static_cast<int>(kKeySize)) != 1) {
    throw ProtectError("Could not generate a secret key.");
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    int err = errno;
    throwSystemError("Could not restrict the secret key file " + path, err);
  }
  writeAll(fd.get(), key->bytes.data(), kKeySize, path);
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    throwSystemError("Could not save the secret key file " + path, err);
  }

  if (::link(name.data(), path.c_str()) != 0) {
    int err = errno;
    if (err != EEXIST) throwSystemError("Could not save the secret key file " + path, err);
    auto existing = readKey(path);
    if (!existing)
      throw ProtectError("The secret key file " + path + " disappeared while it was being made.");
    return existing;
  }
  // Make the new name durable too; a lost key loses every value under it.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return key;
}

std::unique_ptr<Key> loadKey(bool create) {
  std::string folder = keyFolder();
  std::string path = folder + "/secret.key";
  if (auto key = readKey(path)) return key;
  if (!create) return nullptr;
  return createKey(folder, path);
}

// --- AES-256-GCM ---

CipherCtx newCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ProtectError("Could not start the encryption.");
  return ctx;
}

// Runs `update` over `in` in pieces that fit an int, appending to `out`.
template <typename Update>
bool cipherUpdate(Update update, EVP_CIPHER_CTX* ctx, const unsigned char* in, size_t size,
                  unsigned char* out) {
  while (size > 0) {
    int piece = static_cast<int>(std::min(size, kChunk));
    int written = 0;
    if (update(ctx, out, &written, in, piece) != 1) return false;
    in += piece;
    out += written;
    size -= static_cast<size_t>(piece);
  }
  return true;
}

std::vector<unsigned char> encrypt(const Key& key, std::string_view plain) {
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = out.data();
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    throw ProtectError("Could not generate a random nonce.");
  }
  CipherCtx ctx = newCtx();
  int final_len = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      cipherUpdate(EVP_EncryptUpdate, ctx.get(),
                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), body) &&
      EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) throw ProtectError("Could not encrypt the value.");
  return out;
}

std::optional<std::string> decrypt(const Key& key, const std::vector<unsigned char>& sealed) {
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const unsigned char* nonce = sealed.data();
  const unsigned char* body = nonce + kNonceSize;
  size_t body_size = sealed.size() - kNonceSize - kTagSize;
  // The tag ctrl takes a non-const pointer but only reads through it.
  std::array<unsigned char, kTagSize> tag{};
  std::copy(body + body_size, body + body_size + kTagSize, tag.begin());

  std::string plain(body_size, '\0');
  std::array<unsigned char, kTagSize> final_out{};  // GCM's final step writes nothing
  CipherCtx ctx = newCtx();
  int final_len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      cipherUpdate(EVP_DecryptUpdate, ctx.get(), body, body_size,
                   reinterpret_cast<unsigned char*>(plain.data())) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), final_out.data(), &final_len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

bool IsProtected(std::string_view stored) {
  return stored.starts_with(kProtectedPrefix);
}

std::string Protect(std::string_view plain) {
  if (plain.empty()) return {};
  std::unique_ptr<Key> key = loadKey(/*create=*/true);
  return std::string(kProtectedPrefix) + base::EncodeBase64([&] {
           const std::vector<unsigned char> sealed = encrypt(*key, plain);
           return std::string(sealed.begin(), sealed.end());
         }());
}

std::string Unprotect(std::string_view stored) {
  if (!IsProtected(stored)) return std::string(stored);
  const std::optional<std::string> decoded =
      base::DecodeBase64(stored.substr(kProtectedPrefix.size()));
  if (!decoded) return {};
  const std::vector<unsigned char> sealed(decoded->begin(), decoded->end());
  std::unique_ptr<Key> key;
  try {
    // Reading never makes a key: a new one could not open this value anyway.
    key = loadKey(/*create=*/false);
  } catch (const ProtectError&) {
    return {};
  }
  if (!key) return {};
  return decrypt(*key, sealed).value_or(std::string());
}

}  // namespace orvi::platform
