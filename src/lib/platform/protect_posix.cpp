// Per-user protection on a POSIX desktop: AES-256-GCM under a random key that lives in a file
// only the user can read, in the user's data folder. The key never leaves that file and this
// process; what the databases hold is "v1:" followed by the base64 of nonce, ciphertext and tag.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/platform/protect.hpp"

namespace kuv::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFailure = "Service temporairement indisponible.";
constexpr std::string_view kPrefix = "v1:";
constexpr const char* kAppFolder = "kuv-pos";
constexpr const char* kKeyFile = "protect.key";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

[[noreturn]] void fail() {
  throw std::runtime_error(kFailure);
}

// The key's bytes, wiped when the key goes out of use.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::array<unsigned char, kKeyBytes> bytes{};
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// $XDG_DATA_HOME/kuv-pos, or ~/.local/share/kuv-pos when that variable is unset, empty or not an
// absolute path (the rule of the XDG base directories).
fs::path key_folder() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') fail();
    base = fs::path(home) / ".local" / "share";
  }
  return base / kAppFolder;
}

void make_private_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) fail();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail();
}

bool read_all(int fd, unsigned char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// False when there is no key file yet. A key file of another size is damage, not a missing key:
// replacing it would make every protected value unreadable.
bool read_key(const fs::path& path, Key& key) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    fail();
  }
  std::array<unsigned char, kKeyBytes + 1> buffer{};
  std::size_t got = 0;
  bool ok = read_all(fd.get(), buffer.data(), buffer.size(), got);
  std::copy_n(buffer.begin(), kKeyBytes, key.bytes.begin());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!ok || got != kKeyBytes) fail();
  return true;
}

// The key is written whole under a private temporary name, then given its final name with
// link(), which refuses to replace an existing file. So a key file is never seen half written,
// and when two processes race, both keep the one that was linked first.
void create_key(const fs::path& folder, const fs::path& path) {
  std::array<unsigned char, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) fail();
  std::string name = std::string(kKeyFile) + ".";
  for (unsigned char c : suffix) {
    name += "0123456789abcdef"[c >> 4];
    name += "0123456789abcdef"[c & 0x0F];
  }
  const fs::path tmp = folder / (name + ".tmp");

  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) fail();
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail();
    if (!write_all(fd.get(), fresh.bytes.data(), fresh.bytes.size()) || ::fsync(fd.get()) != 0) {
      ::unlink(tmp.c_str());
      fail();
    }
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_error = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_error != EEXIST) fail();
  // The key must survive a power cut as surely as the rows it protects.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void load_key(Key& key) {
  const fs::path folder = key_folder();
  const fs::path path = folder / kKeyFile;
  if (read_key(path, key)) return;
  make_private_folder(folder);
  create_key(folder, path);
  if (!read_key(path, key)) fail();
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Cipher new_cipher() {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail();
  return ctx;
}

int checked_int(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX / 2)) fail();
  return static_cast<int>(size);
}

// The prefix is authenticated with the ciphertext, so a value cannot be passed off under
// another version's rules.
const unsigned char* aad() {
  return reinterpret_cast<const unsigned char*>(kPrefix.data());
}

std::string to_base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          checked_int(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          checked_int(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string protect_secret(std::string_view plain) {
  Key key;
  load_key(key);

  std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
  unsigned char* nonce = sealed.data();
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) fail();

  Cipher ctx = new_cipher();
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad(), static_cast<int>(kPrefix.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        checked_int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    fail();
  }
  return std::string(kPrefix) + to_base64(sealed);
}

bool is_protected_form(std::string_view text) {
  return text.substr(0, kPrefix.size()) == kPrefix;
}

std::string unprotect_secret(std::string_view protected_text) {
  if (!is_protected_form(protected_text)) fail();
  std::optional<std::vector<unsigned char>> sealed =
      from_base64(protected_text.substr(kPrefix.size()));
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) fail();

  Key key;
  load_key(key);
  const std::size_t body_size = sealed->size() - kNonceBytes - kTagBytes;
  unsigned char* nonce = sealed->data();
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + body_size;

  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx = new_cipher();
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad(), static_cast<int>(kPrefix.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, body, checked_int(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    // Nothing of a value that failed its check leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    fail();
  }
  return plain;
}

}  // namespace kuv::platform
