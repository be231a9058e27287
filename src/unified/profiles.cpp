#include "unified/profiles.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "stock/errors.hpp"
#include "stock/random.hpp"
#include "unified/sync_db.hpp"
#include "stock/system_errors.hpp"

namespace kuv::unified {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 4000;
constexpr std::size_t kProfileIdChars = 64;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  bool exists = fs::exists(path, error);
  if (error) {
    throw Refusal(file_failure_sentence(error, "dossier", path.parent_path(), "réessayez"));
  }
  return exists;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw Refusal("Service temporairement indisponible.");
  }
  return hex_lower(digest, size);
}

db::Connection open_profiles_index(const fs::path& root) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error) throw Refusal(file_failure_sentence(error, "dossier de données", root, "réessayez"));
  db::Connection conn(root / kProfilesIndexFile,
                      db::OpenOptions{.busy_timeout_ms = kBusyTimeoutMs});
  conn.exec_batch(
      "PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS selection(id INTEGER PRIMARY KEY "
      "CHECK(id=1),profile TEXT NOT NULL)");
  return conn;
}

std::string profile_identity_digest(const std::string& shop_id, const std::string& role,
                                    const std::string& login) {
  if (!identity_is_complete(AccountIdentity{shop_id, role, login})) {
    throw Refusal("Identité KUV POS incomplète.");
  }
  // Texts that reach here come from parsed JSON or from rows written from it, so they are valid
  // UTF-8; a tampered row must not make the digest throw a library message, and the byte-for-byte
  // identity checks around every use keep a replaced byte from passing for another identity.
  std::string array = nlohmann::json::array({shop_id, role, login})
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return sha256_hex(array);
}

std::optional<AccountIdentity> read_account_identity(const fs::path& folder) {
  try {
    db::Connection conn = open_sync_db(folder);
    db::Statement st = conn.prepare("SELECT shop_id, role, login FROM account WHERE id=1");
    if (!st.step()) return std::nullopt;
    return AccountIdentity{st.text(0), st.text(1), st.text(2)};
  } catch (const std::exception&) {
    // An unreadable account row is the same as none: every caller refuses or looks elsewhere.
    return std::nullopt;
  }
}

fs::path open_active_profile(const fs::path& root) {
  std::string selected;
  {
    db::Connection index = open_profiles_index(root);
    db::Statement st = index.prepare("SELECT profile FROM selection WHERE id=1");
    if (!st.step()) return root;
    selected = st.text(0);
  }

  if (selected.size() != kProfileIdChars) throw Refusal("Profil local invalide.");
  for (char c : selected) {
    if (!is_hex_digit(c)) throw Refusal("Profil local invalide.");
  }

  const fs::path folder = root / kProfilesFolder / selected;
  if (!file_exists(folder / kShopDatabaseFile) || !file_exists(folder / kSyncDatabaseFile)) {
    throw Refusal("Coffre incomplet. Données conservées.");
  }

  std::optional<AccountIdentity> identity = read_account_identity(folder);
  if (!identity) throw Refusal("Profil illisible.");
  // An upper-case selection passes the syntax check above and fails here: the digest is always
  // written in lower case.
  if (profile_identity_digest(identity->shop_id, identity->role, identity->login) != selected) {
    throw Refusal("La boutique ne correspond pas au coffre.");
  }
  return folder;
}

}  // namespace kuv::unified
