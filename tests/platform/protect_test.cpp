/*
 * Checks how Protect and Unprotect turn values into their stored form and back, and how they treat
 * the key file behind them. Protect makes orvi/secret.key under the config home at first use,
 * while Unprotect only reads it. A key that cannot be used makes Protect throw ProtectError,
 * whereas Unprotect gives an empty string for a marked value it cannot open. ProtectTest gives
 * each test a home of its own, and openByHand decrypts through OpenSSL to confirm the stored
 * layout independently.
 */
#include "platform/protect.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/temp_home.h"

namespace orvi::platform {
namespace {

namespace fs = std::filesystem;
using orvi::testing::ScopedEnv;
using orvi::testing::TempDir;
using orvi::testing::TestHome;

// A file that cannot be opened reads as empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Includes the setuid, setgid and sticky bits, so a stray one fails a comparison. A failed lookup
// gives 0, which matches none of the expected modes.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The part after the marker.
std::string bodyOf(const std::string& stored) {
  // `stored` has to carry the marker; a string shorter than the marker makes substr throw.
  return stored.substr(kProtectedPrefix.size());
}

// `s` with the character at `pos` swapped for another base64 character.
std::string alterAt(std::string s, size_t pos) {
  // The result always differs from the input and stays within the base64 alphabet, so the damage
  // gets past the decoder and has to be caught by decryption.
  s.at(pos) = s[pos] == 'A' ? 'B' : 'A';
  return s;
}

// Decrypts `stored` with OpenSSL directly, independent of the code under test,
// reading the layout as marker + base64(nonce[12] || ciphertext || tag[16]).
std::optional<std::string> openByHand(const std::string& stored, const std::string& key) {
  std::string body = bodyOf(stored);
  // Four characters decode to three bytes. The extra byte keeps the buffer from being empty when
  // the body is.
  std::vector<unsigned char> raw(body.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size()));
  if (n < 0 || key.size() != 32) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. For a one-byte value, 40 characters decode to
  // 30, and one "=" brings that to 29 = 12 + 1 + 16.
  n -= static_cast<int>(body.size() - body.find_last_not_of('=') - 1);  // padding
  // 28 bytes are the nonce and the tag alone, the least a stored value can hold.
  if (n < 28) return std::nullopt;
  std::string plain(static_cast<size_t>(n - 28), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> owner(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* ctx = owner.get();
  int len = 0;
  unsigned char tail[16];
  // The nonce length is not set because GCM's default in OpenSSL is 12 bytes. The tag has to be
  // given before the final call, which is where it is checked; that call adds no plain text, so
  // `tail` stays unused.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), raw.data()) &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              raw.data() + 12, n - 28) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + n - 16) &&
            EVP_DecryptFinal_ex(ctx, tail, &len);
  if (!ok) return std::nullopt;
  return plain;
}

class ProtectTest : public ::testing::Test {
 protected:
  TestHome home_;

  std::string keyFolder() const { return home_.config_home() + "/orvi"; }
  std::string keyPath() const { return keyFolder() + "/secret.key"; }
  // Makes the folder as well, since a fresh home has none until Protect first runs. A key already
  // there is overwritten.
  void writeKey(const std::string& bytes) const {
    fs::create_directories(keyFolder());
    writeFile(keyPath(), bytes);
  }
};

TEST_F(ProtectTest, ValuesRoundTrip) {
  std::string large;
  // Stops at the first line that reaches 102400 bytes, so the text is slightly longer than that.
  for (size_t i = 0; large.size() < 100 * 1024; ++i) large += "line " + std::to_string(i) + "\n";
  const struct {
    const char* label;
    std::string plain;
  } cases[] = {
      {"short token", "sk-test-0123456789"},
      {"multibyte text", "中文密钥，带标点"},
      {"bytes that are not text", std::string("a\0b\xff\x80z", 6)},
      {"100 KB", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string stored = Protect(c.plain);
    EXPECT_TRUE(IsProtected(stored));
    // The plain text must not appear anywhere in the stored form.
    EXPECT_EQ(stored.find(c.plain), std::string::npos);
    EXPECT_EQ(Unprotect(stored), c.plain);
  }
}

TEST_F(ProtectTest, EmptyValueStaysEmptyWithoutMakingAKey) {
  EXPECT_EQ(Protect(""), "");
  EXPECT_EQ(Unprotect(""), "");
  // An empty value needs no key, so not even the folder is made.
  EXPECT_FALSE(fs::exists(keyFolder()));
}

TEST_F(ProtectTest, StoredFormIsPaddedBase64OfNonceCiphertextAndTagUnderTheKeyFile) {
  // 12 + n + 16 bytes: lengths 1, 2 and 3 give each padding case.
  const struct {
    std::string plain;
    // "a" makes 29 bytes, which is 10 groups or 40 characters with one "=". "ab" fills its 30
    // bytes exactly. "abc" makes 31, so 11 groups or 44 characters with two "=". "密" is three
    // bytes in UTF-8 and comes out like "abc".
    size_t body_chars;
    size_t padding;
  } cases[] = {
      {"a", 40, 1},
      {"ab", 40, 0},
      {"abc", 44, 2},
      {"密", 44, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::string stored = Protect(c.plain);
    ASSERT_TRUE(stored.starts_with(kProtectedPrefix));
    std::string body = bodyOf(stored);
    EXPECT_EQ(body.size(), c.body_chars);
    EXPECT_EQ(body.size() - body.find_last_not_of('=') - 1, c.padding);
    // The key is read after Protect, because the first round is what creates it.
    EXPECT_EQ(openByHand(stored, readFile(keyPath())), c.plain);
  }
}

TEST_F(ProtectTest, EachProtectionUsesAFreshNonce) {
  std::string first = Protect("same secret");
  std::string second = Protect("same secret");

  EXPECT_NE(first, second);
  // The first 16 base64 characters are the 12 bytes of the nonce.
  EXPECT_NE(bodyOf(first).substr(0, 16), bodyOf(second).substr(0, 16));
  EXPECT_EQ(Unprotect(first), "same secret");
  EXPECT_EQ(Unprotect(second), "same secret");
}

TEST_F(ProtectTest, UnmarkedValueReadsAsItStands) {
  std::string body = bodyOf(Protect("secret"));
  // The marker counts only when it matches exactly and at the very start. Another version, other
  // letter case or a leading space makes the value plain text, which comes back unchanged.
  const std::string cases[] = {
      "plain-token-from-before",    "中文",
      "orvi-protected:v2:" + body,  "ORVI-PROTECTED:V1:" + body,
      " orvi-protected:v1:" + body,
  };
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(IsProtected(stored));
    EXPECT_EQ(Unprotect(stored), stored);
  }
}

TEST_F(ProtectTest, DamagedValueReadsAsEmpty) {
  // 68 bytes in all: the nonce is base64 characters 0-15, the ciphertext 16-69, the tag 69-90.
  const std::string body = bodyOf(Protect("0123456789abcdefghijklmnopqrstuvwxyzABCD"));
  // The positions used below depend on this size: 40 characters of text give 68 bytes, and 23
  // groups of four make 92 characters. Positions 0, 30 and 84 then fall into the nonce, the
  // ciphertext and the tag.
  ASSERT_EQ(body.size(), 92u);
  const struct {
    const char* label;
    // Some of these are still valid base64. Without its last group the body has 88 characters and
    // decodes to 66 bytes, whose last 16 are no longer the tag. A lone nonce decodes to 12 bytes,
    // fewer than the 28 needed.
    std::string body;
  } cases[] = {
      {"nonce altered", alterAt(body, 0)},
      {"ciphertext altered", alterAt(body, 30)},
      {"tag altered", alterAt(body, 84)},
      {"last group cut off", body.substr(0, body.size() - 4)},
      {"cut inside a group", body.substr(0, body.size() - 1)},
      {"only a nonce left", body.substr(0, 16)},
      {"nothing after the marker", ""},
      {"not base64", body.substr(0, 10) + "*" + body.substr(11)},
      {"padding in the middle", body.substr(0, 8) + "====" + body.substr(12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Unprotect(std::string(kProtectedPrefix) + c.body), "");
  }
  // The undamaged body still opens, so the empty results above come from the damage and not from a
  // key that fails for everything.
  EXPECT_NE(Unprotect(std::string(kProtectedPrefix) + body), "");
}

TEST_F(ProtectTest, ValueUnderAnotherKeyReadsAsEmpty) {
  std::string stored = Protect("mine");
  {
    TempDir other;
    // Points the key lookup at an empty folder for this scope only.
    ScopedEnv config("XDG_CONFIG_HOME", other.path());

    EXPECT_EQ(Unprotect(stored), "");
    EXPECT_FALSE(fs::exists(other.Sub("orvi/secret.key"))) << "reading made a key";

    EXPECT_EQ(Unprotect(Protect("theirs")), "theirs");
    EXPECT_NE(readFile(other.Sub("orvi/secret.key")), readFile(keyPath()));
    // Tried again now that a key exists here: a wrong key must read as empty just as a missing one
    // does.
    EXPECT_EQ(Unprotect(stored), "");
  }
  // The first key is in force again, so the key follows the environment at the time of the call
  // and is not held from an earlier one.
  EXPECT_EQ(Unprotect(stored), "mine");
}

// Restores the process's umask at the end of the scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so setting the new one and saving the old one are a single
  // call.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would restore the mask a second time, at the end of its own scope.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST_F(ProtectTest, KeyFileIsPrivateWhateverTheUmask) {
  // 022 is a common mask and 0 takes nothing away. 0277 strips the owner's write bit: a folder
  // asked for as 0700 would come out as 0500 and a file asked for as 0600 as 0400, so the modes
  // cannot be left to creation alone.
  for (mode_t mask : {022, 0, 0277}) {
    SCOPED_TRACE(mask);
    // A new home for each mask, so the key is created under that mask. It is made before the mask
    // is set, so its own folders are not affected.
    TestHome home;
    std::string folder = home.config_home() + "/orvi";
    {
      ScopedUmask umask(mask);
      Protect("secret");
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/secret.key"), 0600u);
    // 32 bytes is the key size of AES-256.
    EXPECT_EQ(fs::file_size(folder + "/secret.key"), 32u);
  }
}

TEST_F(ProtectTest, KeyFolderFallsBackToHomeConfig) {
  const struct {
    const char* label;
    std::optional<std::string> xdg;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative", "relative/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestHome home;
    // Set after the TestHome, so that this value is the one in force when Protect runs.
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);

    std::string stored = Protect("secret");

    std::string folder = home.user_home() + "/.config/orvi";
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/secret.key"), 0600u);
    EXPECT_EQ(Unprotect(stored), "secret");
    // A relative XDG_CONFIG_HOME has to be ignored, or the place of the key would depend on the
    // working folder.
    EXPECT_FALSE(fs::exists("relative")) << "key made under the working folder";
  }
}

TEST_F(ProtectTest, KeyFileOfTheWrongSizeIsAnErrorAndLeftAlone) {
  // Made while the key is still good, so that the empty result below comes from the key's size and
  // not from the value.
  std::string stored = Protect("secret");
  // Empty, one byte short and one byte too long for a 32-byte key.
  const std::string cases[] = {"", std::string(31, 'k'), std::string(33, 'k')};
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    writeKey(bytes);

    EXPECT_THROW(Protect("new secret"), ProtectError);
    EXPECT_EQ(Unprotect(stored), "");
    // The file must stay as it was, byte for byte, and not be replaced by a new key.
    EXPECT_EQ(readFile(keyPath()), bytes);
  }
}

TEST_F(ProtectTest, UnusableKeyLocationThrows) {
  const struct {
    const char* label;
    std::function<void()> arrange;
  } cases[] = {
      {"config folder is a file", [&] { writeFile(home_.config_home(), "x"); }},
      {"key folder is a file",
       [&] {
         fs::create_directories(home_.config_home());
         writeFile(keyFolder(), "x");
       }},
      {"key path is a folder", [&] { fs::create_directories(keyPath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case arranged, be it a file or a folder.
    fs::remove_all(home_.config_home());
    c.arrange();

    EXPECT_THROW(Protect("secret"), ProtectError);
  }
}

TEST_F(ProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // Holds the threads until all eight have arrived, so that their first uses of the key overlap.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // An exception leaving a thread would end the whole program, so its text is kept for the
        // checks after the join. Each thread writes only its own slots, which is why no lock is
        // needed.
        try {
          stored[i] = Protect("secret " + std::to_string(i));
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    // If two threads had each used a key of their own, the values under the key that did not stay
    // on disk would read as empty.
    EXPECT_EQ(Unprotect(stored[i]), "secret " + std::to_string(i));
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(keyFolder())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"secret.key"}) << "temporary key files left behind";
}

}  // namespace
}  // namespace orvi::platform
