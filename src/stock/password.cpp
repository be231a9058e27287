/*
 * Hashes passwords into strings that carry their own salt and cost settings, and checks a password
 * against such a string. Checking uses the settings found in the string, so changing the constants
 * below affects new hashes and leaves stored ones verifiable.
 */
#include "stock/password.hpp"

#include <argon2.h>

#include <atomic>
#include <vector>

#include "stock/errors.hpp"
#include "stock/random.hpp"

namespace kuv {

namespace {
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

std::atomic<std::uint64_t> checks_run{0};
}  // namespace

std::string hash_password(std::string_view password) {
  std::vector<unsigned char> salt = random_bytes(kSaltBytes);
  std::size_t length =
      argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(length, '\0');
  int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(),
                                 salt.data(), salt.size(), kHashBytes, encoded.data(), length);
  if (rc != ARGON2_OK) throw Refusal("Création impossible");
  // argon2_encodedlen also counts the closing NUL, so the string is cut at the first one and the
  // stored text holds none.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

std::uint64_t password_checks_run() {
  return checks_run.load(std::memory_order_relaxed);
}

PasswordCheck verify_password(const std::string& phc, std::string_view password) {
  // argon2id_verify reads the variant from the string's prefix and refuses any other.
  if (phc.rfind("$argon2id$", 0) != 0) return PasswordCheck::kInvalidHash;
  // Counted after the prefix test: a string refused for its prefix runs no hash and leaves the
  // number unchanged.
  checks_run.fetch_add(1, std::memory_order_relaxed);
  int rc = argon2id_verify(phc.c_str(), password.data(), password.size());
  if (rc == ARGON2_OK) return PasswordCheck::kMatch;
  if (rc == ARGON2_VERIFY_MISMATCH) return PasswordCheck::kMismatch;
  return PasswordCheck::kInvalidHash;
}

}  // namespace kuv
