#pragma once
// Password hashes: Argon2id PHC strings (version 19, 19 456 KiB, 2 passes, 1 lane, 16-byte
// random salt, 32-byte output).

#include <cstdint>
#include <string>
#include <string_view>

namespace kuv {

// Throws Refusal("Création impossible") when hashing fails.
std::string hash_password(std::string_view password);

enum class PasswordCheck { kMatch, kMismatch, kInvalidHash };
// A stored string that does not decode as an Argon2id PHC string is told apart from a wrong
// password, so that a damaged profile is not reported as a typing mistake.
PasswordCheck verify_password(const std::string& phc, std::string_view password);

// How many times verify_password has run the hash since the program started. Tests read it to see
// that a refusal cost a hash check, where a timing would be flaky.
std::uint64_t password_checks_run();

}  // namespace kuv
