#include "service/api.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/credentials.hpp"
#include "service/event_forms.hpp"
#include "stock/password.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"

namespace kuv::cloud {

namespace {

using nlohmann::json;

constexpr const char* kInvalidRequest = "Requête invalide.";
constexpr const char* kUnavailable = "Service temporairement indisponible.";
constexpr const char* kUnknownPath = "Adresse inconnue du service.";
constexpr const char* kBodyTooLarge = "Requête trop volumineuse (4 Mio au plus).";
constexpr const char* kTextTooLong = "Texte trop long (300 octets au plus).";
constexpr const char* kUnknownDevice = "Appareil non reconnu.";
constexpr const char* kRevokedDevice = "Cet appareil a été déconnecté.";
constexpr const char* kOwnerOnly = "Accès réservé à la propriétaire.";
constexpr const char* kBadPhone = "Numéro de téléphone invalide.";
constexpr const char* kWeakPassword = "Choisissez un mot de passe d’au moins 10 caractères.";
constexpr const char* kPhoneTaken = "Ce numéro a déjà une boutique. Connectez-vous.";
constexpr const char* kBadCredentials = "Identifiants incorrects.";
constexpr const char* kTooManyTries = "Trop d’essais. Réessayez dans quelques minutes.";
constexpr const char* kInvitationGone = "Invitation expirée ou déjà utilisée.";
constexpr const char* kCashierDisabled = "Compte caissier désactivé.";
constexpr const char* kBadRecoveryCode = "Code de récupération incorrect.";
constexpr const char* kNoShopForPhone = "Aucune boutique pour ce numéro.";
constexpr const char* kApprovalGone = "Demande refusée ou expirée.";
constexpr const char* kApprovalNotFound = "Demande introuvable ou expirée.";
constexpr const char* kDeviceNotFound = "Appareil introuvable.";
constexpr const char* kRevokeSelf = "Utilisez Déconnecter cet appareil sur cet appareil.";
constexpr const char* kUnknownCashier = "Caissier inconnu du cloud. Synchronisez puis réessayez.";
constexpr const char* kProfileMismatch = "Profil ne correspondant pas à cet appareil.";
constexpr const char* kTooManyEvents = "Trop d’événements dans une seule synchronisation.";
constexpr const char* kTooManyStaffUpdates =
    "Trop de mises à jour de caissiers dans une seule synchronisation.";
constexpr const char* kEventTooLarge = "Événement trop volumineux (256 Kio au plus).";
constexpr const char* kShopFull =
    "Espace de la boutique plein sur le cloud. Contactez l’assistance.";
constexpr const char* kTooManyEventsPerMinute =
    "Trop d’événements envoyés en une minute. La synchronisation reprendra d’elle-même.";
constexpr const char* kDiskNearlyFull =
    "Espace disque du cloud presque plein. Réessayez plus tard.";
constexpr const char* kTooManyApprovals =
    "Trop de demandes d’approbation en attente. Réessayez plus tard.";
constexpr const char* kWrongPassword = "Mot de passe incorrect.";
constexpr const char* kTooManyHashes =
    "Trop de mots de passe à vérifier pour le moment. Réessayez dans une minute.";
constexpr const char* kTooManyShops =
    "Trop de boutiques créées depuis cette adresse. Réessayez plus tard.";

constexpr const char* kDefaultOwnerName = "Propriétaire";

constexpr std::int64_t kInvitationLifetime = 600;
constexpr std::int64_t kApprovalLifetime = 600;
constexpr std::int64_t kFailureWindow = 900;
// Failures of one phone from one address within the window: past them that address is refused.
constexpr std::int64_t kMaxFailures = 10;
// Failures of one phone from every address together: past them each attempt of the phone waits
// a little longer, so that guessing from many addresses slows down while the shop's own logins
// still go through.
constexpr std::int64_t kSlowdownAfterFailures = 30;
constexpr std::int64_t kSlowdownStepMs = 250;
constexpr std::int64_t kMaxSlowdownMs = 5000;
// Approval requests of one phone from one address within the window, and pending requests of a
// shop at once: each request costs a password hash and a line in the owner's list. An address
// holds one line at a time, so a stranger needs more addresses than a few to fill the list.
constexpr std::int64_t kMaxApprovalRequests = 10;
constexpr std::int64_t kMaxPendingApprovals = 5;
// Registrations from one address within the window, each counted before its two hashes: far
// more than one shop's owner makes, far fewer than a flood needs.
constexpr std::int64_t kMaxRegistrations = 5;
// Room kept in a pull answer for its members other than the events.
constexpr std::size_t kAnswerReserveBytes = 64 * 1024;
constexpr std::size_t kMinPhoneDigits = 6;
constexpr std::size_t kMaxPhoneDigits = 20;
constexpr std::size_t kMinPasswordChars = 10;
constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::size_t kMaxPushedEvents = 50;
constexpr std::size_t kMaxStaffUpdates = 30;
constexpr std::size_t kPullLimit = 200;
// A device builds event ids from a kind prefix, a request id of up to 300 bytes and a suffix,
// so they may run past the 300 bytes of an ordinary text.
constexpr std::size_t kMaxEventIdBytes = 512;
// Far deeper than any payload a device sends; it keeps recursive walks of the JSON (writing it
// back as text) away from the end of the stack.
constexpr int kMaxJsonDepth = 100;

// Free disk kept for the database to finish what it holds: below the larger of 1 GiB and 5 % of
// the volume nothing new is stored.
constexpr std::uint64_t kMinFreeDiskBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kMinFreeDiskPercent = 5;

// A refusal on its way to the answer.
struct ApiError {
  int status;
  std::string sentence;
};

[[noreturn]] void refuse(int status, std::string sentence) {
  throw ApiError{status, std::move(sentence)};
}

// Written with invalid UTF-8 replaced, so that writing an answer never fails.
ApiReply reply(int status, const json& body) {
  return ApiReply{status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ApiReply error_reply(int status, std::string_view sentence, json body = json::object()) {
  body["error"] = sentence;
  return reply(status, body);
}

ApiReply revoked_reply() {
  return error_reply(401, kRevokedDevice, json{{"revoked", true}});
}

// Runs one endpoint: refusals become their answer, and anything unexpected the fixed 500, so
// that no exception and no internal text ever reaches a client.
template <typename Body>
ApiReply guarded(Body&& body) {
  try {
    return body();
  } catch (const ApiError& e) {
    return error_reply(e.status, e.sentence);
  } catch (const RevokedDevice&) {
    return revoked_reply();
  } catch (const ShopFull&) {
    return error_reply(507, kShopFull);
  } catch (const EventRateExceeded&) {
    return error_reply(429, kTooManyEventsPerMinute);
  } catch (...) {
    return error_reply(500, kUnavailable);
  }
}

// A text member, trimmed; a member that is absent or not a text reads as the empty text.
std::string text_field(const json& body, std::string_view name,
                       std::size_t max_bytes = kMaxTextBytes) {
  const json& value = payload_field(body, name);
  if (!value.is_string()) return {};
  std::string text = trim_unicode(value.get_ref<const std::string&>());
  if (text.size() > max_bytes) refuse(400, kTextTooLong);
  return text;
}

// A password given to be checked, exactly as typed: spaces are part of it.
std::string password_field(const json& body, std::string_view name) {
  const json& value = payload_field(body, name);
  if (!value.is_string()) return {};
  const std::string& password = value.get_ref<const std::string&>();
  if (password.size() > kMaxTextBytes) refuse(400, kTextTooLong);
  return password;
}

// A password being chosen, as typed: at least 10 characters and at most 256 bytes.
std::string new_password_field(const json& body, std::string_view name) {
  const json& value = payload_field(body, name);
  if (!value.is_string()) refuse(400, kWeakPassword);
  const std::string& password = value.get_ref<const std::string&>();
  if (password.size() > kMaxPasswordBytes || !is_valid_utf8(password) ||
      count_chars(password) < kMinPasswordChars) {
    refuse(400, kWeakPassword);
  }
  return password;
}

// The digest of the device token the client already holds for the shop, if it sent one.
std::optional<std::string> held_token_hash(const json& body) {
  std::string token = text_field(body, "deviceToken");
  if (token.empty()) return std::nullopt;
  return sha256_hex(token);
}

// A typed recovery code in the form it was handed out: upper case, "KUVR" and four groups of
// four joined by hyphens, whatever dashes and spaces were typed. A text that holds anything
// else is compared as it is (and so fails).
std::string recovery_code_field(const json& body) {
  std::string typed = text_field(body, "recoveryCode");
  std::string bare;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    bare.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  constexpr std::string_view kPrefix = "KUVR";
  constexpr std::size_t kGroups = 4, kGroupChars = 4;
  if (bare.size() != kPrefix.size() + kGroups * kGroupChars || !bare.starts_with(kPrefix)) {
    return typed;
  }
  std::string code(kPrefix);
  for (std::size_t group = 0; group < kGroups; ++group) {
    code += '-';
    code += bare.substr(kPrefix.size() + group * kGroupChars, kGroupChars);
  }
  return code;
}

// The phone of a request and its matching key.
struct Phone {
  std::string text;
  std::string key;
};

Phone phone_field(const json& body) {
  Phone phone;
  phone.text = text_field(body, "phone");
  phone.key = phone_key(phone.text);
  return phone;
}

DeviceRecord new_device(const std::string& shop, const std::string& role, const std::string& login,
                        const std::string& user_name, const std::string& label, std::int64_t now) {
  return DeviceRecord{new_random_hex_id(), shop, role, login, user_name, label, now, now, false};
}

// The members every login answers with.
json session_answer(const ShopRecord& shop, const DeviceRecord& device, const std::string& token) {
  return json{{"shopId", shop.id},
              {"role", device.role},
              {"login", device.login},
              {"phone", shop.phone},
              {"deviceId", device.id},
              {"deviceToken", token},
              {"ownerName", shop.owner_name},
              {"userName", device.user_name},
              {"shopName", shop.shop_name}};
}

// A hash of the service's own parameters that no typed secret matches: a refusal for an account
// that does not exist checks against it, so that it takes the time a wrong password takes.
const std::string& dummy_hash() {
  static const std::string hash = hash_password(new_device_token());
  return hash;
}

// Charges the password hashes a request is about to cost, before the first of them runs.
void charge_hashes(ApiContext& ctx, std::string_view source, std::string_view shop,
                   std::int64_t hashes) {
  if (!ctx.password_work->charge(ctx.clock.now(), source, shop, hashes)) {
    refuse(429, kTooManyHashes);
  }
}

std::string hashed(ApiContext& ctx, std::string_view password) {
  return ctx.password_work->run(ctx.clock, [&] { return hash_password(password); });
}

bool password_matches(ApiContext& ctx, const std::string& hash, std::string_view password) {
  PasswordCheck check =
      ctx.password_work->run(ctx.clock, [&] { return verify_password(hash, password); });
  switch (check) {
    case PasswordCheck::kMatch:
      return true;
    case PasswordCheck::kMismatch:
      return false;
    case PasswordCheck::kInvalidHash:
      break;
  }
  throw std::runtime_error("stored password hash does not decode");
}

// Attempts count per phone, login and address over a sliding window, before any secret is
// checked: past the limit that address gets no more checks for that login until old attempts
// age out (the rest of a shop, behind the same address, logs in as before).
// A phone attacked from many addresses is slowed down for everyone instead of blocked, so that
// nobody can lock a shop out of its own logins. An attempt that succeeds is forgotten.
class Throttle {
 public:
  Throttle(ApiContext& ctx, const AttemptKey& key, std::int64_t per_source = kMaxFailures)
      : ctx_(ctx) {
    AttemptDecision decision =
        ctx.store.begin_attempt(key, ctx.clock.now(), kFailureWindow, per_source);
    if (!decision.allowed) refuse(429, kTooManyTries);
    attempt_ = decision.id;
    if (decision.phone_attempts > kSlowdownAfterFailures) {
      ctx.clock.pause(std::min(
          kMaxSlowdownMs, kSlowdownStepMs * (decision.phone_attempts - kSlowdownAfterFailures)));
    }
  }

  [[noreturn]] void fail(const char* sentence, int status = 401) { refuse(status, sentence); }

  void succeeded() { ctx_.store.forget_attempt(attempt_); }

 private:
  ApiContext& ctx_;
  std::int64_t attempt_ = 0;
};

// Pushes and registrations wait for room once the disk is nearly full, so that the database
// never meets a full disk half-way through a write; logins and pulls go on. A volume that
// cannot be read refuses nothing: a write that then meets a full disk still fails whole.
bool disk_nearly_full(ApiContext& ctx) {
  VolumeSpace space = ctx.store.volume_space();
  if (space.total == 0) return false;
  return space.available < kMinFreeDiskBytes ||
         space.available < space.total / 100 * kMinFreeDiskPercent;
}

// Every registration counts, whatever its outcome: each costs two password hashes, and trying
// which phones are taken is work as well.
void count_registration(ApiContext& ctx, std::string_view source) {
  AttemptKey key{"", "", std::string(source), FailureScope::kRegistration};
  if (!ctx.store.begin_attempt(key, ctx.clock.now(), kFailureWindow, kMaxRegistrations).allowed) {
    refuse(429, kTooManyShops);
  }
}

Caller authenticate(ApiContext& ctx, std::string_view token) {
  if (token.empty()) refuse(401, kUnknownDevice);
  std::optional<DeviceRecord> device = ctx.store.device_by_token(sha256_hex(token));
  if (!device) refuse(401, kUnknownDevice);
  if (device->revoked) throw RevokedDevice();
  return Caller{std::move(*device), ctx.clock.now()};
}

Caller authenticate_owner(ApiContext& ctx, std::string_view token) {
  Caller caller = authenticate(ctx, token);
  if (caller.device.role != kOwnerRole) {
    ctx.store.touch(caller);
    refuse(403, kOwnerOnly);
  }
  return caller;
}

ShopRecord caller_shop(ApiContext& ctx, const Caller& caller) {
  std::optional<ShopRecord> shop = ctx.store.shop_by_id(caller.device.shop);
  if (!shop) throw std::runtime_error("device without its shop");
  return std::move(*shop);
}

// The owner's current password, as typed in the body's `password`, for the operations that hand
// the account to someone. Wrong guesses from one device count like failed logins.
void require_owner_password(ApiContext& ctx, const Caller& caller, const json& body) {
  ShopRecord shop = caller_shop(ctx, caller);
  std::string password = password_field(body, "password");
  Throttle throttle(
      ctx, {shop.phone_key, kOwnerLogin, "device:" + caller.device.id, FailureScope::kLogin});
  if (!password_matches(ctx, shop.owner_hash, password)) {
    ctx.store.touch(caller);
    throttle.fail(kWrongPassword);
  }
  throttle.succeeded();
}

// The cashier's label in events and lists: "Name (@login)".
std::string author_of(const DeviceRecord& device) {
  if (device.role == kOwnerRole) return device.user_name;
  return device.user_name + " (@" + device.login + ")";
}

std::vector<PushedEvent> read_pushed_events(const json& events) {
  std::vector<PushedEvent> pushed;
  pushed.reserve(events.size());
  for (const json& event : events) {
    if (!payload_field(event, "eventId").is_string() || !payload_field(event, "kind").is_string()) {
      continue;
    }
    PushedEvent item;
    item.event_id = text_field(event, "eventId", kMaxEventIdBytes);
    item.kind = text_field(event, "kind");
    if (item.event_id.empty() || item.kind.empty()) continue;
    item.ts = json_int64(payload_field(event, "ts"));
    const json& payload = payload_field(event, "payload");
    item.payload = payload.dump();
    item.cashier_payload = other_till_payload(item.kind, payload);
    pushed.push_back(std::move(item));
  }
  return pushed;
}

// The cashier upserts of an owner device. The passwords of the updates taken are charged to the
// device's shop and address before the first is hashed: a page of them is 30 hashes, and an
// update that is skipped costs nothing.
std::vector<StaffChange> read_staff_updates(ApiContext& ctx, const json& updates,
                                            const Caller& caller, std::string_view source) {
  std::vector<StaffChange> changes;
  std::vector<std::pair<std::size_t, std::string>> passwords;  // change, password to hash
  for (const json& update : updates) {
    StaffChange change;
    change.login = text_field(update, "login");
    // "owner" names the owner in every event and answer: no cashier may carry it.
    if (change.login.empty() || change.login == kOwnerLogin) continue;
    if (payload_field(update, "name").is_string()) change.name = text_field(update, "name");
    const json& enabled = payload_field(update, "enabled");
    if (enabled.is_boolean()) change.enabled = enabled.get<bool>();
    std::string password = password_field(update, "password");
    if (!password.empty()) passwords.emplace_back(changes.size(), std::move(password));
    changes.push_back(std::move(change));
  }
  if (!passwords.empty()) {
    charge_hashes(ctx, source, caller.device.shop, static_cast<std::int64_t>(passwords.size()));
  }
  for (const auto& [index, password] : passwords) {
    changes[index].password_hash = hashed(ctx, password);
  }
  return changes;
}

// Written with invalid UTF-8 replaced, as every answer is.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An event in its pull form, as compact text with its members in ascending order. The stored
// payload is already compact JSON and goes in as it is: a page is never parsed again.
std::string pulled_event_text(const StoredEvent& event) {
  std::string text = compact(json{{"author", event.author},
                                  {"eventId", event.event_id},
                                  {"kind", event.kind},
                                  {"login", event.login}});
  text.back() = ',';
  text += "\"payload\":";
  text += event.payload;
  text += ',';
  json ts = event.ts ? json(*event.ts) : json(nullptr);
  text += compact(json{{"role", event.role}, {"ts", std::move(ts)}}).substr(1);
  return text;
}

// One page of the pull as text, cut so that the whole answer stays under kMaxPullBytes.
struct PulledPage {
  std::vector<std::pair<std::int64_t, std::string>> events;  // sequence number, pull form
  std::size_t bytes = 0;                                     // texts and their commas

  // Takes the event while it fits; the first always, so that a page is never empty.
  bool take(const StoredEvent& event, std::size_t budget) {
    std::string text = pulled_event_text(event);
    if (!events.empty() && bytes + text.size() + 1 > budget) return false;
    bytes += text.size() + 1;
    events.emplace_back(event.seq, std::move(text));
    return true;
  }

  // The answer: `{"cursor":..,"events":[..],` then the other members, which all sort after
  // "events". Trailing events leave the page when the other members need their room.
  std::string answer(SyncRead& read, json rest) {
    std::string tail = compact(rest).substr(1);
    auto head = [&] { return compact(json{{"cursor", read.cursor}}); };
    while (events.size() > 1 && head().size() + bytes + tail.size() + 16 > kMaxPullBytes) {
      bytes -= events.back().second.size() + 1;
      events.pop_back();
      read.more = true;
      read.cursor = events.back().first;
    }
    rest["more"] = read.more;
    tail = compact(rest).substr(1);
    std::string text = head();
    text.back() = ',';
    text += "\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (i > 0) text += ',';
      text += events[i].second;
    }
    text += "],";
    text += tail;
    return text;
  }
};

// The body as one JSON object, or the refusal of anything else.
json parse_body(std::string_view text) {
  bool too_deep = false;
  json body = json::parse(
      text.begin(), text.end(),
      [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxJsonDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep || body.is_discarded() || !body.is_object()) refuse(400, kInvalidRequest);
  return body;
}

// The token of "Bearer <token>"; the scheme's name is case-insensitive in HTTP.
std::string bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (lower_ascii(authorization.substr(0, kScheme.size())) != kScheme) return {};
  std::string_view token = authorization.substr(kScheme.size());
  if (!is_valid_utf8(token)) return {};
  return trim_unicode(token);
}

// The endpoints in the router's one shape: (context, bearer token, body, client address).
template <ApiReply (*Endpoint)(ApiContext&, const json&)>
ApiReply anonymous(ApiContext& ctx, std::string_view, const json& body, std::string_view) {
  return Endpoint(ctx, body);
}
template <ApiReply (*Endpoint)(ApiContext&, const json&, std::string_view)>
ApiReply counted(ApiContext& ctx, std::string_view, const json& body, std::string_view source) {
  return Endpoint(ctx, body, source);
}
template <ApiReply (*Endpoint)(ApiContext&, std::string_view, const json&)>
ApiReply authenticated(ApiContext& ctx, std::string_view token, const json& body,
                       std::string_view) {
  return Endpoint(ctx, token, body);
}
template <ApiReply (*Endpoint)(ApiContext&, std::string_view, const json&, std::string_view)>
ApiReply authenticated_from(ApiContext& ctx, std::string_view token, const json& body,
                            std::string_view source) {
  return Endpoint(ctx, token, body, source);
}
template <ApiReply (*Endpoint)(ApiContext&, std::string_view)>
ApiReply without_body(ApiContext& ctx, std::string_view token, const json&) {
  return Endpoint(ctx, token);
}

}  // namespace

const char* sentence_for_status(int status) {
  if (status == 404) return kUnknownPath;
  if (status == 413) return kBodyTooLarge;
  if (status >= 400 && status < 500) return kInvalidRequest;
  return kUnavailable;
}

ApiReply register_shop(ApiContext& ctx, const json& body, std::string_view source) {
  return guarded([&] {
    if (disk_nearly_full(ctx)) refuse(507, kDiskNearlyFull);
    Phone phone = phone_field(body);
    std::size_t digits = count_digits(phone.key);
    if (digits < kMinPhoneDigits || digits > kMaxPhoneDigits) refuse(400, kBadPhone);
    std::string password = new_password_field(body, "password");
    std::string shop_name = text_field(body, "shopName");
    std::string owner_name = text_field(body, "ownerName");
    if (owner_name.empty()) owner_name = kDefaultOwnerName;
    std::string label = text_field(body, "deviceLabel");
    count_registration(ctx, source);
    charge_hashes(ctx, source, {}, 2);
    if (ctx.store.shop_by_phone(phone.key)) refuse(409, kPhoneTaken);

    std::int64_t now = ctx.clock.now();
    std::string recovery_code = new_recovery_code();
    ShopRecord shop{new_random_hex_id(),
                    phone.text,
                    phone.key,
                    shop_name,
                    owner_name,
                    hashed(ctx, password),
                    hashed(ctx, recovery_code),
                    now};
    DeviceRecord device = new_device(shop.id, kOwnerRole, kOwnerLogin, owner_name, label, now);
    std::string token = new_device_token();
    // A registration of the same phone may have won the race since the check above.
    if (!ctx.store.create_shop(shop, device, sha256_hex(token))) refuse(409, kPhoneTaken);
    json answer = session_answer(shop, device, token);
    answer["recoveryCode"] = recovery_code;
    return reply(200, std::move(answer));
  });
}

ApiReply login(ApiContext& ctx, const json& body, std::string_view source) {
  return guarded([&] {
    bool cashier = text_field(body, "role") == kCashierRole;
    Phone phone = phone_field(body);
    std::string login_name = cashier ? text_field(body, "login") : std::string(kOwnerLogin);
    std::string password = password_field(body, "password");
    std::string label = text_field(body, "deviceLabel");
    std::optional<std::string> held = held_token_hash(body);

    charge_hashes(ctx, source, {}, 1);
    // One sentence for every way a login is wrong, so that it tells nothing about the shop.
    Throttle throttle(ctx, {phone.key, login_name, std::string(source), FailureScope::kLogin});
    std::optional<ShopRecord> shop = ctx.store.shop_by_phone(phone.key);
    std::optional<std::string> hash;
    std::string user_name;
    if (shop && !cashier) {
      hash = shop->owner_hash;
      user_name = shop->owner_name;
    } else if (shop) {
      std::optional<CashierRecord> record = ctx.store.find_cashier(shop->id, login_name);
      if (record && record->enabled && record->hash) {
        hash = *record->hash;
        user_name = record->name;
      }
    }
    // A login that names nobody is checked all the same, against a hash that never matches.
    bool matches = password_matches(ctx, hash ? *hash : dummy_hash(), password);
    if (!hash || !matches) throttle.fail(kBadCredentials);
    throttle.succeeded();

    DeviceRecord device = new_device(shop->id, cashier ? kCashierRole : kOwnerRole, login_name,
                                     user_name, label, ctx.clock.now());
    std::string token = new_device_token();
    ctx.store.link_device(device, sha256_hex(token), held);
    return reply(200, session_answer(*shop, device, token));
  });
}

ApiReply staff_join(ApiContext& ctx, const json& body, std::string_view source) {
  return guarded([&] {
    std::string code_hash = sha256_hex(text_field(body, "code"));
    std::string label = text_field(body, "deviceLabel");
    std::int64_t now = ctx.clock.now();

    std::optional<InvitationRecord> invitation = ctx.store.find_invitation(code_hash);
    if (!invitation || invitation->used || now >= invitation->expires) {
      refuse(410, kInvitationGone);
    }
    std::optional<ShopRecord> shop = ctx.store.shop_by_id(invitation->shop);
    std::optional<CashierRecord> cashier =
        ctx.store.find_cashier(invitation->shop, invitation->login);
    if (!shop) refuse(410, kInvitationGone);
    if (!cashier || !cashier->enabled) refuse(403, kCashierDisabled);
    std::string password = new_password_field(body, "password");
    charge_hashes(ctx, source, shop->id, 1);

    DeviceRecord device =
        new_device(shop->id, kCashierRole, cashier->login, cashier->name, label, now);
    std::string token = new_device_token();
    switch (ctx.store.join(code_hash, now, hashed(ctx, password), device, sha256_hex(token),
                           held_token_hash(body))) {
      case JoinOutcome::kJoined:
        break;
      case JoinOutcome::kInvitationGone:
        refuse(410, kInvitationGone);
      case JoinOutcome::kCashierDisabled:
        refuse(403, kCashierDisabled);
    }
    return reply(200, session_answer(*shop, device, token));
  });
}

ApiReply recover_password(ApiContext& ctx, const json& body, std::string_view source) {
  return guarded([&] {
    Phone phone = phone_field(body);
    std::string code = recovery_code_field(body);
    std::string password = new_password_field(body, "newPassword");
    std::string label = text_field(body, "deviceLabel");

    // The code's check, then the new password and the new code.
    charge_hashes(ctx, source, {}, 3);
    Throttle throttle(ctx, {phone.key, kOwnerLogin, std::string(source), FailureScope::kRecovery});
    std::optional<ShopRecord> shop = ctx.store.shop_by_phone(phone.key);
    bool matches = password_matches(ctx, shop ? shop->recovery_hash : dummy_hash(), code);
    if (!shop || !matches) throttle.fail(kBadRecoveryCode);

    std::string new_code = new_recovery_code();
    DeviceRecord device =
        new_device(shop->id, kOwnerRole, kOwnerLogin, shop->owner_name, label, ctx.clock.now());
    std::string token = new_device_token();
    std::string owner_hash = hashed(ctx, password);
    if (!ctx.store.recover_owner(shop->id, shop->recovery_hash, owner_hash, hashed(ctx, new_code),
                                 device, sha256_hex(token), held_token_hash(body))) {
      // Another recovery used the same code a moment earlier.
      throttle.fail(kBadRecoveryCode);
    }
    throttle.succeeded();
    json answer = session_answer(*shop, device, token);
    answer["recoveryCode"] = new_code;
    return reply(200, std::move(answer));
  });
}

ApiReply request_approval(ApiContext& ctx, const json& body, std::string_view source) {
  return guarded([&] {
    Phone phone = phone_field(body);
    std::string password = new_password_field(body, "newPassword");
    std::string label = text_field(body, "deviceLabel");
    charge_hashes(ctx, source, {}, 1);
    // Every request counts, answered or not: each one costs a hash and may fill the list.
    Throttle throttle(ctx, {phone.key, kOwnerLogin, std::string(source), FailureScope::kApproval},
                      kMaxApprovalRequests);
    std::optional<ShopRecord> shop = ctx.store.shop_by_phone(phone.key);
    if (!shop) refuse(404, kNoShopForPhone);
    std::int64_t now = ctx.clock.now();
    if (ctx.store.pending_approval_count(shop->id, now, source) >= kMaxPendingApprovals) {
      refuse(429, kTooManyApprovals);
    }

    std::string candidate = new_device_token();
    ApprovalRecord approval;
    approval.id = new_random_hex_id();
    approval.shop = shop->id;
    approval.label = label;
    approval.verify_code = new_verify_code();
    approval.candidate_hash = sha256_hex(candidate);
    approval.password_hash = hashed(ctx, password);
    approval.expires = now + kApprovalLifetime;
    approval.replaces_hash = held_token_hash(body);
    approval.source = std::string(source);
    // Others may have asked while the password was being hashed.
    if (!ctx.store.create_approval(approval, now, kMaxPendingApprovals)) {
      refuse(429, kTooManyApprovals);
    }
    return reply(200, json{{"approvalId", approval.id},
                           {"verifyCode", approval.verify_code},
                           {"expiresIn", kApprovalLifetime},
                           {"candidateToken", candidate}});
  });
}

ApiReply poll_approval(ApiContext& ctx, const json& body) {
  return guarded([&] {
    std::string id = text_field(body, "approvalId");
    std::string candidate = text_field(body, "candidateToken");
    if (id.empty() || candidate.empty()) refuse(410, kApprovalGone);
    ClaimResult claim =
        ctx.store.claim_approval(id, sha256_hex(candidate), ctx.clock.now(), new_random_hex_id());
    if (claim.outcome == ClaimOutcome::kPending) {
      return reply(200, json{{"status", kApprovalPending}});
    }
    if (claim.outcome != ClaimOutcome::kApproved || !claim.device) refuse(410, kApprovalGone);
    std::optional<ShopRecord> shop = ctx.store.shop_by_id(claim.device->shop);
    if (!shop) refuse(410, kApprovalGone);
    json answer = session_answer(*shop, *claim.device, candidate);
    answer["status"] = kApprovalApproved;
    return reply(200, std::move(answer));
  });
}

ApiReply logout(ApiContext& ctx, std::string_view token, const json&) {
  return guarded([&] {
    ctx.store.revoke_self(authenticate(ctx, token));
    return reply(200, json::object());
  });
}

ApiReply list_devices(ApiContext& ctx, std::string_view token) {
  return guarded([&] {
    Caller caller = authenticate_owner(ctx, token);
    DeviceList list = ctx.store.list_devices(caller);
    json approvals = json::array();
    for (const ApprovalRecord& approval : list.approvals) {
      approvals.push_back(json{
          {"id", approval.id}, {"label", approval.label}, {"verifyCode", approval.verify_code}});
    }
    json devices = json::array();
    for (const DeviceRecord& device : list.devices) {
      devices.push_back(json{{"id", device.id},
                             {"role", device.role},
                             {"userName", device.user_name},
                             {"label", device.label},
                             {"lastSeen", device.last_seen},
                             {"current", device.id == caller.device.id}});
    }
    return reply(200, json{{"approvals", std::move(approvals)}, {"devices", std::move(devices)}});
  });
}

ApiReply revoke_devices(ApiContext& ctx, std::string_view token, const json& body) {
  return guarded([&] {
    Caller caller = authenticate_owner(ctx, token);
    const json& all_others = payload_field(body, "allOthers");
    if (all_others.is_boolean() && all_others.get<bool>()) {
      return reply(200, json{{"revoked", ctx.store.revoke_other_devices(caller)}});
    }
    std::string device_id = text_field(body, "deviceId");
    if (device_id.empty()) {
      ctx.store.touch(caller);
      refuse(404, kDeviceNotFound);
    }
    if (device_id == caller.device.id) {
      ctx.store.touch(caller);
      refuse(400, kRevokeSelf);
    }
    std::optional<int> revoked = ctx.store.revoke_device(caller, device_id);
    if (!revoked) refuse(404, kDeviceNotFound);
    return reply(200, json{{"revoked", *revoked}});
  });
}

ApiReply decide_approval(ApiContext& ctx, std::string_view token, const json& body,
                         std::string_view source) {
  return guarded([&] {
    Caller caller = authenticate_owner(ctx, token);
    std::string id = text_field(body, "approvalId");
    const json& approve = payload_field(body, "approve");
    if (!approve.is_boolean()) {
      ctx.store.touch(caller);
      refuse(400, kInvalidRequest);
    }
    // An approval hands the account to the password the request chose: only the owner's own
    // password may do that, never a copied token alone. A refusal changes nothing and needs none.
    if (approve.get<bool>()) {
      charge_hashes(ctx, source, caller.device.shop, 1);
      require_owner_password(ctx, caller, body);
    }
    if (!ctx.store.decide_approval(caller, id, approve.get<bool>())) {
      refuse(404, kApprovalNotFound);
    }
    return reply(200, json::object());
  });
}

ApiReply invite_cashier(ApiContext& ctx, std::string_view token, const json& body) {
  return guarded([&] {
    Caller caller = authenticate_owner(ctx, token);
    std::string login_name = text_field(body, "login");
    ShopRecord shop = caller_shop(ctx, caller);
    std::string code = new_random_hex_id();
    if (!ctx.store.create_invitation(caller, login_name, sha256_hex(code),
                                     caller.now + kInvitationLifetime)) {
      refuse(404, kUnknownCashier);
    }
    json qr{{"kuv", 1},
            {"code", code},
            {"login", login_name},
            {"shop", shop.shop_name},
            {"phone", shop.phone}};
    return reply(200, json{{"qrPayload", std::move(qr)}, {"expiresIn", kInvitationLifetime}});
  });
}

ApiReply rotate_recovery(ApiContext& ctx, std::string_view token, const json& body,
                         std::string_view source) {
  return guarded([&] {
    Caller caller = authenticate_owner(ctx, token);
    // The password's check and the new code.
    charge_hashes(ctx, source, caller.device.shop, 2);
    // A copied token alone must not be enough to take the account over through a new code.
    require_owner_password(ctx, caller, body);
    std::string code = new_recovery_code();
    ctx.store.replace_recovery(caller, hashed(ctx, code));
    return reply(200, json{{"recoveryCode", code}});
  });
}

ApiReply sync(ApiContext& ctx, std::string_view token, const json& body, std::string_view source) {
  return guarded([&] {
    Caller caller = authenticate(ctx, token);
    const DeviceRecord& device = caller.device;
    // A device speaks only for the profile it was linked as.
    if (text_field(body, "shopId") != device.shop || text_field(body, "role") != device.role ||
        text_field(body, "login") != device.login) {
      ctx.store.touch(caller);
      refuse(403, kProfileMismatch);
    }
    std::optional<std::int64_t> after = json_int64(payload_field(body, "after"));
    const json& events = payload_field(body, "events");
    const json& staff_updates = payload_field(body, "staffUpdates");
    if (!after || *after < 0 || !events.is_array() || !staff_updates.is_array()) {
      ctx.store.touch(caller);
      refuse(400, kInvalidRequest);
    }
    if (events.size() > kMaxPushedEvents || staff_updates.size() > kMaxStaffUpdates) {
      ctx.store.touch(caller);
      refuse(413, events.size() > kMaxPushedEvents ? kTooManyEvents : kTooManyStaffUpdates);
    }

    bool owner = device.role == kOwnerRole;
    if ((!events.empty() || (owner && !staff_updates.empty())) && disk_nearly_full(ctx)) {
      ctx.store.touch(caller);
      refuse(507, kDiskNearlyFull);
    }

    SyncWrite write;
    write.after = *after;
    json refused = json::array();
    for (PushedEvent& event : read_pushed_events(events)) {
      if (event.payload.size() > kMaxEventPayloadBytes) {
        ctx.store.touch(caller);
        refuse(413, kEventTooLarge);
      }
      // A till writes sales, baskets and its own till sessions; anything else from it is
      // acknowledged (so that it leaves the device's outbox) but never stored.
      if (!owner && !cashier_may_send(event.kind)) {
        refused.push_back(event.event_id);
        continue;
      }
      write.events.push_back(std::move(event));
    }
    // Only the owner's devices decide who the cashiers are.
    if (owner) write.staff = read_staff_updates(ctx, staff_updates, caller, source);
    write.author = author_of(device);
    write.storage_quota = ctx.limits.shop_storage_bytes;
    write.events_per_minute = ctx.limits.shop_events_per_minute;
    write.pull_limit = kPullLimit;
    PulledPage page;
    write.take = [&page](const StoredEvent& event) {
      return page.take(event, kMaxPullBytes - kAnswerReserveBytes);
    };
    SyncRead read = ctx.store.sync(caller, write);

    json rest{{"shopId", device.shop},
              {"role", device.role},
              {"login", device.login},
              {"more", read.more},
              {"pendingApprovals", owner ? read.pending_approvals : 0},
              {"refusedEvents", std::move(refused)},
              {"shopName", read.shop_name}};
    if (owner) {
      json staff = json::array();
      for (const CashierRecord& cashier : read.staff) {
        staff.push_back(
            json{{"login", cashier.login}, {"name", cashier.name}, {"enabled", cashier.enabled}});
      }
      rest["staff"] = std::move(staff);
    }
    return ApiReply{200, page.answer(read, std::move(rest))};
  });
}

ApiReply handle_request(ApiContext& ctx, std::string_view method, std::string_view path,
                        std::string_view authorization, std::string_view body_text,
                        std::string_view source) {
  using Endpoint = ApiReply (*)(ApiContext&, std::string_view, const json&, std::string_view);
  struct Route {
    std::string_view method;
    std::string_view path;
    Endpoint endpoint;
  };
  static const std::array<Route, 13> kRoutes{{
      {"POST", "/v2/register-shop", &counted<register_shop>},
      {"POST", "/v2/login", &counted<login>},
      {"POST", "/v2/staff/join", &counted<staff_join>},
      {"POST", "/v2/recover-password", &counted<recover_password>},
      {"POST", "/v2/approval/request", &counted<request_approval>},
      {"POST", "/v2/approval/poll", &anonymous<poll_approval>},
      {"POST", "/v2/approval/decide", &authenticated_from<decide_approval>},
      {"POST", "/v2/logout", &authenticated<logout>},
      {"GET", "/v2/devices", &authenticated<without_body<list_devices>>},
      {"POST", "/v2/devices/revoke", &authenticated<revoke_devices>},
      {"POST", "/v2/staff/invite", &authenticated<invite_cashier>},
      {"POST", "/v2/recovery/rotate", &authenticated_from<rotate_recovery>},
      {"POST", "/v2/sync", &authenticated_from<sync>},
  }};
  return guarded([&] {
    for (const Route& route : kRoutes) {
      if (route.path != path || route.method != method) continue;
      json body = route.method == "GET" ? json::object() : parse_body(body_text);
      return route.endpoint(ctx, bearer_token(authorization), body, source);
    }
    refuse(404, kUnknownPath);
  });
}

}  // namespace kuv::cloud
