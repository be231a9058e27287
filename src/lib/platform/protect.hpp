#pragma once
// Per-user protection of secrets kept at rest: a cashier password waiting in the staff outbox
// must never lie in the file in the clear, yet the sync round has to send it. The protected form
// is opaque text that only this user on this machine turns back.
//
// This is the operating-system layer the core sees; another platform supplies its own file
// beside the POSIX one (its per-user data protection service).
//
// Thread safety: both functions may be called from any thread, and from several processes of the
// same user at once; the first use creates the user's key, and every caller agrees on it.

#include <string>
#include <string_view>

namespace kuv::platform {

// The protected form of the secret, as text that fits a TEXT column. Two calls on the same
// secret give different texts. Throws std::runtime_error with a French sentence when the user's
// key cannot be made or read.
std::string protect_secret(std::string_view plain);

// Whether the text has the form protect_secret gives (it may still fail to turn back).
bool is_protected_form(std::string_view text);

// The secret back from its protected form. Throws std::runtime_error with a French sentence when
// the text was not made by protect_secret with this user's key, or was altered since.
std::string unprotect_secret(std::string_view protected_text);

}  // namespace kuv::platform
