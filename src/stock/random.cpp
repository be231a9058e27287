/*
 * Draws bytes from OpenSSL and spells bytes out in hexadecimal. A failed draw throws, so a session
 * key is never made from the zeros the buffer starts with.
 */
#include "stock/random.hpp"

#include <openssl/rand.h>

#include "stock/errors.hpp"

namespace kuv {

std::vector<unsigned char> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw Refusal("Service temporairement indisponible.");
  }
  return bytes;
}

std::string hex_lower(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xA7 gives 'a' from 0xA7 >> 4 = 10, then '7'.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string hex_lower(const std::vector<unsigned char>& bytes) {
  return hex_lower(bytes.data(), bytes.size());
}

std::string new_session_key() {
  return hex_lower(random_bytes(32));
}

}  // namespace kuv
