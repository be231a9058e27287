/*
 * Turns random bytes into tokens, ids and codes, and texts into digests or matching keys. Tokens
 * and ids are the hexadecimal of the raw bytes; recovery and verify codes go through
 * uniform_draws, which maps bytes to symbols without bias. Nothing is kept between calls.
 */
#include "service/credentials.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "stock/random.hpp"

namespace kuv::cloud {

namespace {

constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kRecoveryPrefix = "KUVR-";
constexpr int kRecoveryGroups = 4;
constexpr int kRecoveryGroupLength = 4;
constexpr int kVerifyCodeDigits = 6;

// Uniform draws below `bound` from random bytes: values of the last incomplete round are thrown
// away so that no symbol comes up more often than another.
std::vector<unsigned> uniform_draws(std::size_t count, unsigned bound) {
  // The largest multiple of the bound within 256: for 36 symbols it is 252, so bytes 252 to 255
  // are dropped; for 10 digits it is 250.
  const unsigned limit = 256u - 256u % bound;
  std::vector<unsigned> draws;
  draws.reserve(count);
  while (draws.size() < count) {
    // Twice the bytes needed, so a second round is rare.
    for (unsigned char byte : random_bytes(count * 2)) {
      if (byte >= limit) continue;
      draws.push_back(byte % bound);
      if (draws.size() == count) break;
    }
  }
  return draws;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  return hex_lower(digest, size);
}

std::string new_device_token() {
  return hex_lower(random_bytes(32));
}

std::string new_random_hex_id() {
  return hex_lower(random_bytes(16));
}

std::string new_recovery_code() {
  std::vector<unsigned> draws =
      uniform_draws(kRecoveryGroups * kRecoveryGroupLength, kRecoveryAlphabet.size());
  std::string code(kRecoveryPrefix);
  for (std::size_t i = 0; i < draws.size(); ++i) {
    // The prefix already ends with a hyphen, so none goes before symbol 0.
    if (i > 0 && i % kRecoveryGroupLength == 0) code.push_back('-');
    code.push_back(kRecoveryAlphabet[draws[i]]);
  }
  return code;
}

std::string new_verify_code() {
  std::string code;
  for (unsigned digit : uniform_draws(kVerifyCodeDigits, 10)) {
    code.push_back(static_cast<char>('0' + digit));
  }
  return code;
}

std::string phone_key(std::string_view phone) {
  std::string key;
  for (char c : phone) {
    // Spaces and punctuation go, so "+33 6.12" gives "+33612"; a text without digits or plus gives
    // an empty key.
    if ((c >= '0' && c <= '9') || c == '+') key.push_back(c);
  }
  return key;
}

std::size_t count_digits(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (c >= '0' && c <= '9') ? 1 : 0;
  return count;
}

}  // namespace kuv::cloud
