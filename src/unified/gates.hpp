#pragma once
// The gates of the commands that only an owner session may use, and the lock and folder checks
// the account operations and the sync round share with them.

#include <filesystem>
#include <mutex>
#include <string>

#include <system_error>

#include "stock/errors.hpp"
#include "stock/store.hpp"

namespace kuv::unified {

// A standard mutex fails to lock only when the system refuses it (std::system_error); each lock
// answers that with the sentence of its caller, as a Refusal.
template <typename Mutex>
std::unique_lock<Mutex> take_lock(Mutex& mutex, const char* sentence);

// Two spellings of one folder (a trailing separator, "." parts) compare equal: opening the same
// folder twice would fail on its lock.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Takes the Local mutex. A mutex the system refuses to lock is refused with `sentence`: each
// command names that failure its own way.
std::unique_lock<std::mutex> lock_local(SharedLocal& shared, const char* sentence);

// An owner session (no cashier) whose key is not empty and equal to `key`, byte for byte, and
// whose last use lies less than 900 seconds back. Reads the clock; changes nothing.
bool is_owner_session(const Session& session, const std::string& key);

// The profile folder, when `key` is the key of a live owner session on a device whose account
// link is active (a failure to tell counts as not linked). Otherwise throws Refusal with
// "Session indisponible" (Local cannot be locked), the open-error text of Local, or
// "Accès propriétaire requis.". Holds Local for the check only and leaves the session's last
// use as it was.
std::filesystem::path require_owner_session(SharedLocal& shared, const std::string& key);

template <typename Mutex>
std::unique_lock<Mutex> take_lock(Mutex& mutex, const char* sentence) {
  try {
    return std::unique_lock<Mutex>(mutex);
  } catch (const std::system_error&) {
    throw Refusal(sentence);
  }
}

}  // namespace kuv::unified
