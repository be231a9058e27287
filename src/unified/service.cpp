/*
 * Creates the shared service object and compares or checks the account identities that tell
 * profiles apart. An identity is the triple of shop id, role and login. Comparison looks at all
 * three, while completeness also ties the owner role to one fixed login.
 */
#include "unified/service.hpp"

#include <utility>

namespace kuv::unified {

namespace {
constexpr const char* kOwnerRole = "owner";
constexpr const char* kCashierRole = "cashier";
constexpr const char* kOwnerLogin = "owner";
}  // namespace

bool identity_equals(const AccountIdentity& a, const AccountIdentity& b) {
  return a.shop_id == b.shop_id && a.role == b.role && a.login == b.login;
}

bool identity_differs(const AccountIdentity& a, const AccountIdentity& b) {
  return !identity_equals(a, b);
}

AccountIdentity clone_identity(const AccountIdentity& identity) {
  return AccountIdentity{identity.shop_id, identity.role, identity.login};
}

// Role and login are judged together: shop "s1" with role "owner" and login "till" is incomplete,
// while role "cashier" accepts that login.
bool identity_is_complete(const AccountIdentity& identity) {
  if (identity.shop_id.empty() || identity.login.empty()) return false;
  if (identity.role == kCashierRole) return true;
  return identity.role == kOwnerRole && identity.login == kOwnerLogin;
}

std::shared_ptr<UnifiedService> UnifiedService::create(std::filesystem::path data_dir,
                                                       std::string base_url) {
  // make_shared needs a public constructor, and the private Token keeps other callers from using
  // it.
  return std::make_shared<UnifiedService>(Token{}, std::move(data_dir), std::move(base_url));
}

UnifiedService::UnifiedService(Token, std::filesystem::path data_dir_in, std::string base_url_in)
    : data_dir(std::move(data_dir_in)), base_url(std::move(base_url_in)) {}

}  // namespace kuv::unified
