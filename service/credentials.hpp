#pragma once
// The secrets and identifiers the service hands out, and the digests it keeps of them. Device
// tokens and invitation codes are long random values, so a SHA-256 digest is enough to keep them
// unreadable at rest; passwords and recovery codes go through Argon2id (stock/password.hpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv::cloud {

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// 32 random bytes as 64 hexadecimal characters.
std::string new_device_token();
// 16 random bytes as 32 hexadecimal characters: shop, device and approval ids, invitation codes.
std::string new_random_hex_id();
// "KUVR-" and four groups of four capitals or digits joined by hyphens.
std::string new_recovery_code();
// Six decimal digits, leading zeros kept.
std::string new_verify_code();

// The characters 0-9 and "+" of the phone, in order: the form under which shops are matched.
std::string phone_key(std::string_view phone);
// How many of the characters 0-9 the text holds.
std::size_t count_digits(std::string_view text);

}  // namespace kuv::cloud
