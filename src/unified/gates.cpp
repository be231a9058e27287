#include "unified/gates.hpp"

#include <exception>
#include <system_error>

#include "stock/clock.hpp"
#include "stock/errors.hpp"
#include "stock/router.hpp"
#include "unified/sync_db.hpp"

namespace kuv::unified {

namespace {

const char* const kSessionUnavailable = "Session indisponible";
const char* const kOwnerRequired = "Accès propriétaire requis.";

bool linked_online(const std::filesystem::path& folder) {
  try {
    return is_linked_online(folder);
  } catch (const std::exception&) {
    // A device that cannot tell whether it is linked is treated as one that is not.
    return false;
  }
}

}  // namespace

std::unique_lock<std::mutex> lock_local(SharedLocal& shared, const char* sentence) {
  return take_lock(shared.mutex, sentence);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

bool is_owner_session(const Session& session, const std::string& key) {
  if (session.cashier || session.key.empty() || session.key != key) return false;
  // Strictly less: a gate is stricter than the router, which still takes the 900th second.
  return active_clock().now() - session.last_use < kSessionIdleLimit;
}

std::filesystem::path require_owner_session(SharedLocal& shared, const std::string& key) {
  std::unique_lock<std::mutex> hold = lock_local(shared, kSessionUnavailable);
  const Local& local = shared.local;
  if (!local.store) throw Refusal(local.open_error);
  if (!is_owner_session(local.session, key) || !linked_online(local.store->folder)) {
    throw Refusal(kOwnerRequired);
  }
  return local.store->folder;
}

}  // namespace kuv::unified
