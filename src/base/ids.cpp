/*
 * Makes random bytes, hexadecimal text and record ids; GenID draws on RandomHex and that on
 * RandomBytes, so a failing OpenSSL generator surfaces from each as RandomError.
 */
#include "base/ids.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/time.h"

namespace orvi::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

[[noreturn]] void ThrowRandomError() {
  std::string message = "The system's random number source failed";
  // Zero means OpenSSL gave no reason, and the sentence then goes without the bracketed detail.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char detail[256];
    ERR_error_string_n(code, detail, sizeof detail);
    message += " (";
    message += detail;
    message += ")";
  }
  // Clears what remains, so that later OpenSSL calls on this thread do not report this failure.
  ERR_clear_error();
  message += ".";
  throw RandomError(message);
}

}  // namespace

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so larger requests are filled in pieces.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    auto* buf = reinterpret_cast<unsigned char*>(out.data() + done);
    if (RAND_bytes(buf, static_cast<int>(chunk)) != 1) ThrowRandomError();
    done += chunk;
  }
  return out;
}

std::string RandomHex(std::size_t n) {
  return HexEncode(RandomBytes(n));
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // A negative char would give a negative index; 0xAF becomes "af".
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string GenID(std::string_view prefix) {
  const long long millis = UnixMillis(Now());
  // An instant before 1970 (only a test clock can give one) counts as 0.
  unsigned long long v = millis > 0 ? static_cast<unsigned long long>(millis) : 0;
  char digits[16];
  std::size_t len = 0;
  // Digits are stored lowest first and appended backwards: 0x1A3 is held as 3, a, 1. Zero still
  // yields one digit.
  do {
    digits[len++] = kHexDigits[v & 0x0F];
    v >>= 4;
  } while (v != 0);

  std::string random = RandomHex(4);
  std::string out;
  out.reserve(prefix.size() + len + 1 + random.size());
  out.append(prefix);
  while (len > 0) out.push_back(digits[--len]);
  out.push_back('_');
  out.append(random);
  return out;
}

}  // namespace orvi::base
