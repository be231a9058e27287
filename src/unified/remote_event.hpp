#pragma once
// The frame shared by the receiver and the appliers of pulled events: lenient field readers, the
// fields read from every event before its kind is looked at, and the stock kinds' entry points.
//
// Pulled events come from other devices and are not trusted: every reader here answers a value
// or nothing, never throws on a wrong type, and never calls get<T>() on a value it did not check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "stock/db.hpp"
#include "unified/apply.hpp"

namespace kuv::unified {

// The field's text when it is a JSON text.
std::optional<std::string> field_text(const nlohmann::json& object, std::string_view key);
// The field's value when it is a JSON integer that fits a signed 64-bit value (a fractional
// number, or an integer above the signed range, is no integer here).
std::optional<std::int64_t> field_int(const nlohmann::json& object, std::string_view key);
// The text with white space removed at both ends.
std::string trim_text(std::string_view text);
// The field's text, trimmed.
std::optional<std::string> field_trimmed(const nlohmann::json& object, std::string_view key);

// Sums and differences of figures other devices sent: they saturate at the ends of the 64-bit
// range instead of wrapping or failing the whole receive.
std::int64_t add_saturated(std::int64_t a, std::int64_t b);
std::int64_t sub_saturated(std::int64_t a, std::int64_t b);

// The hash of a fresh random password nobody knows, for an account that must exist for a login
// this device has never seen. A hashing failure throws.
std::string unusable_password_hash();

// What every kind reads from the event before its own fields. `author`, `login` and `role` are
// attached by the service from the pushing device's own record; whatever the payload says about
// who did the op is the sender's say-so and is never recorded.
struct RemoteEvent {
  std::string id;                    // `eventId`, else empty
  std::string kind;                  // `kind`, else empty
  std::string author;                // `author`, else empty
  std::optional<std::string> login;  // `login` when text
  bool from_owner = false;           // `role` is exactly "owner"; anything else is a cashier's
  std::int64_t ts = 0;               // `ts`, else the current time
  // `payload`, JSON null when absent; borrowed from the event.
  const nlohmann::json* payload = nullptr;

  // The payload's `ts` when it is an integer, else the event time.
  std::int64_t time() const;
};

// Reads the frame; the event must outlive the answer.
RemoteEvent read_remote_event(const nlohmann::json& event);

// The stock kinds (apply_stock.cpp). `owner` tells an owner's device.
ApplyOutcome apply_product_state(db::Connection& shop, bool owner, const RemoteEvent& event);
ApplyOutcome apply_peer_stock(db::Connection& shop, const RemoteEvent& event);

}  // namespace kuv::unified
