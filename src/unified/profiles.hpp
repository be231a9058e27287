#pragma once
// The profiles of one device: one folder per account identity under the profiles root, the index
// `kuv-profiles.sqlite3` that says which one is active, and the digest that names each folder.
//
// Layout under the root:
//   kuv-profiles.sqlite3          table `selection` (no row: the single-profile layout)
//   stock.sqlite3, sync-130.sqlite3   the single-profile layout's databases
//   profiles/<ProfileId>/         each profile's stock.sqlite3 and sync-130.sqlite3
//
// Failures throw: Refusal with the French sentence of the case, or the storage or file-system
// error with its own text. The index is opened per call and closed before returning.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stock/db.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

inline constexpr const char* kProfilesIndexFile = "kuv-profiles.sqlite3";
inline constexpr const char* kProfilesFolder = "profiles";
inline constexpr const char* kShopDatabaseFile = "stock.sqlite3";
inline constexpr const char* kSyncDatabaseFile = "sync-130.sqlite3";

// Creates the root and its parents, opens (creating) the index with a 4-second busy time-out and
// makes sure its table exists.
db::Connection open_profiles_index(const std::filesystem::path& root);

// The ProfileId: SHA-256 of the compact JSON array [shop_id, role, login], as 64 lower-case
// hexadecimal characters. An incomplete identity is refused with
// "Identité KUV POS incomplète." and no digest is made.
// 64 lower-case hexadecimal characters of the SHA-256 digest of the text.
std::string sha256_hex(std::string_view text);

std::string profile_identity_digest(const std::string& shop_id, const std::string& role,
                                    const std::string& login);

// The identity of the folder's account row. Opening the folder's sync database creates the
// folder and an empty database when missing. No row, or any failure, gives none.
std::optional<AccountIdentity> read_account_identity(const std::filesystem::path& folder);

// The active profile folder: the root itself in the single-profile layout, else the selected
// `profiles/<ProfileId>` once its files and its identity check out. Creates nothing in a
// selected folder that lacks a database.
std::filesystem::path open_active_profile(const std::filesystem::path& root);

}  // namespace kuv::unified
