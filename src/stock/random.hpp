#pragma once
// Random bytes from the operating system's source, and their hexadecimal form.

#include <cstddef>
#include <string>
#include <vector>

namespace kuv {

std::vector<unsigned char> random_bytes(std::size_t count);
// Two lower-case hexadecimal digits per byte.
std::string hex_lower(const unsigned char* data, std::size_t size);
std::string hex_lower(const std::vector<unsigned char>& bytes);
// 32 random bytes as 64 lower-case hexadecimal characters: session keys, random passwords,
// names of temporary copies.
std::string new_session_key();

}  // namespace kuv
