#pragma once
// The shared service object of the cloud account: the profiles root, the cloud base URL, and the
// small pieces of state that the commands, the account operations and the sync thread share.
//
// Lock order, for every function that holds more than one lock at a time:
//   1. `sync_guard`,
//   2. the `Local` mutex (SharedLocal::mutex),
//   3. the service's small locks: `last_error`, `pending_approval`, `wake`.
// A small lock is held only to read or write its value, never while taking another lock.
// No lock is held across a network exchange.
//
// Ownership: one instance, made by `create` in one shared allocation and shared by reference
// between the commands and the asynchronous workers; the sync thread keeps only a weak reference
// and ends when the service is gone. Nothing locks the service as a whole.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kuv::unified {

// A value with the mutex that guards it. Reads and writes go through `load` and `store`, which
// hold the mutex only for the copy.
template <typename T>
struct Locked {
  mutable std::mutex mutex;
  T value{};

  T load() const {
    std::lock_guard<std::mutex> hold(mutex);
    return value;
  }
  void store(T next) {
    std::lock_guard<std::mutex> hold(mutex);
    value = std::move(next);
  }
};

// The device approval this device waits for.
struct PendingApproval {
  std::string approval_id;
  std::string candidate_token;  // the device token once the owner approved
  std::string new_password;     // typed on this device while asking
  std::string base_url;         // the cloud the request went to; the poll goes there
};

// Who a profile belongs to: (shop id, role, login). The role is "cashier", or "owner" with the
// login "owner".
struct AccountIdentity {
  std::string shop_id;
  std::string role;
  std::string login;
};

// Byte-for-byte equality of the three texts.
bool identity_equals(const AccountIdentity& a, const AccountIdentity& b);
bool identity_differs(const AccountIdentity& a, const AccountIdentity& b);
AccountIdentity clone_identity(const AccountIdentity& identity);
// The shop id and the login are not empty, and the role is "cashier", or "owner" with the login
// "owner".
bool identity_is_complete(const AccountIdentity& identity);

class UnifiedService {
  struct Token {};  // keeps construction to `create`

 public:
  // Every slot empty, every counter 0.
  static std::shared_ptr<UnifiedService> create(std::filesystem::path data_dir,
                                                std::string base_url);

  UnifiedService(Token, std::filesystem::path data_dir, std::string base_url);
  UnifiedService(const UnifiedService&) = delete;
  UnifiedService& operator=(const UnifiedService&) = delete;

  // The profiles root: the single-profile folder and the parent of `profiles`.
  const std::filesystem::path data_dir;
  // The built-in cloud base URL.
  const std::string base_url;
  // The sync worker's wake flag, and what it sleeps on.
  Locked<bool> wake;
  std::condition_variable wake_signal;
  // The failure of the last sync round, shown by the status operation.
  Locked<std::optional<std::string>> last_error;
  // The device approval this device is waiting for.
  Locked<std::optional<PendingApproval>> pending_approval;
  // Consecutive failed sync exchanges.
  std::atomic<std::uint32_t> failed_rounds{0};
  // Held by every account operation except `status`, and by each sync round.
  std::mutex sync_guard;
  // Set by a worker pass before it tries `sync_guard`, cleared when it got it: still set when an
  // account operation lets the guard go, it means a pass ran no round meanwhile and is owed one.
  std::atomic<bool> round_owed{false};
  // A sync round changed local data or disconnected the device; `status` reports and clears it.
  std::atomic<bool> updated{false};
};

}  // namespace kuv::unified
