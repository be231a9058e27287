// Whatever a client sends, the answer is a JSON object with a French sentence and a 4xx
// status: never a crash, a 500, an empty body or another content type.

#include <fstream>
#include <iterator>

#include "https_harness.hpp"

namespace kuv::cloud::testing {
namespace {

// Registered by SetUp, so cases that register a new shop must use another number, except the one
// that expects a conflict.
const char* const kPhone = "+221 77 000 11 22";
const char* const kPassword = "mot-de-passe-1";
const char* const kInvalid = "Requête invalide.";
const char* const kTooLong = "Texte trop long (300 octets au plus).";
const char* const kWeak = "Choisissez un mot de passe d’au moins 10 caractères.";

// Whose session token a request carries, if it carries one.
enum class Auth { kNone, kOwner, kCashier };

class BadInputTest : public ServiceTest {
 protected:
  // Each test starts with one shop, its owner's device and one cashier. The cashier joins through
  // the owner, so the shop has to be registered first.
  void SetUp() override {
    owner_ = register_shop(kPhone);
    cashier_ = join_cashier(owner_, "caisse1", "Caisse 1");
  }

  std::string token_for(Auth auth) {
    if (auth == Auth::kOwner) return token(owner_);
    if (auth == Auth::kCashier) return token(cashier_);
    // No session is expressed as an empty token.
    return "";
  }

  // Checks the shape every refusal shares and answers the reply.
  Reply expect_refusal(const std::string& name, const std::string& method, const std::string& path,
                       const std::string* body, Auth auth, long status,
                       const std::string& sentence) {
    // The body is passed by pointer so that a request without a body, null, differs from one with
    // an empty body.
    Reply r = https_exchange(server_->port(), method, path, body, token_for(auth));
    EXPECT_EQ(r.status, status) << name << ": " << r.text;
    EXPECT_EQ(r.content_type, "application/json") << name;
    EXPECT_TRUE(r.body.is_object()) << name << ": " << r.text;
    // Guards the lookup below: value() throws on JSON that is not an object, which would hide the
    // failure just recorded.
    if (r.body.is_object()) {
      EXPECT_EQ(r.body.value("error", ""), sentence) << name;
    }
    return r;
  }

  // The replies of registration and joining, kept whole because token, sync and the device id are
  // taken from them.
  json owner_;
  json cashier_;
};

// Starts from a registration that is valid throughout and replaces or adds only the members given,
// so the refusal can be put down to the changed member.
json registration(json changes) {
  json body{{"phone", "+33 6 12 34 56 78"},
            {"shopName", "Boutique"},
            {"ownerName", "Fatou"},
            {"password", "mot-de-passe-2"},
            {"deviceLabel", "PC"}};
  for (auto& [key, value] : changes.items()) body[key] = value;
  return body;
}

TEST_F(BadInputTest, BodiesThatAreNotAJsonObjectAreInvalidOnEveryEndpoint) {
  // Twelve endpoints times ten bodies makes 120 requests, and one sentence answers them all,
  // whatever members an endpoint would otherwise ask for.
  const char* const paths[] = {
      "/register-shop",    "/login",         "/staff/join",      "/recover-password",
      "/approval/request", "/approval/poll", "/approval/decide", "/logout",
      "/devices/revoke",   "/staff/invite",  "/recovery/rotate", "/sync"};
  struct Case {
    const char* name;
    std::string body;
  };
  // Well-formed JSON of only 300 characters: its depth is the reason for refusal, not its size or
  // syntax.
  std::string deep = std::string(150, '[') + std::string(150, ']');
  // The bytes ff and fe never occur in valid UTF-8, so that body is refused although its brackets
  // and quotes match. Two objects in a row are refused as well, and not read up to the end of the
  // first.
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "bonjour"},
      {"an array", "[]"},
      {"a text", "\"texte\""},
      {"a number", "42"},
      {"null", "null"},
      {"cut short", "{\"phone\": \"+221"},
      {"two objects", "{} {}"},
      {"invalid UTF-8 in a text", "{\"phone\": \"\xff\xfe\"}"},
      {"nested far too deep", "{\"events\": " + deep + "}"},
  };
  for (const char* path : paths) {
    for (const Case& c : cases) {
      // The owner's token goes with each request, endpoints that need a session included, so a
      // missing session cannot be what is refused.
      expect_refusal(std::string(path) + ", " + c.name, "POST", std::string("/v2") + path, &c.body,
                     Auth::kOwner, 400, kInvalid);
    }
  }
  // Logging out and revoking were among the endpoints; a body wrongly taken as a valid request
  // there could have ended this session.
  EXPECT_EQ(sync(owner_, 0).status, 200) << "the owner device survived all of it";
}

TEST_F(BadInputTest, FieldsOfTheWrongTypeOrSizeAreRefusedWithTheirSentence) {
  // One byte over the limit of 300.
  std::string long_text(301, 'a');
  json many_events = json::array();
  // Distinct ids, so that the number of events is the only thing wrong with the batch.
  for (int i = 0; i < 51; ++i) many_events.push_back(event("e:" + std::to_string(i)));
  json many_staff = json::array();
  for (int i = 0; i < 31; ++i)
    many_staff.push_back(staff_update("c" + std::to_string(i), "C", true));
  // A valid sync of the owner's device with single members replaced, in the same way as
  // registration does it.
  auto owner_sync = [&](json changes) {
    json body = sync_body(owner_, 0);
    for (auto& [key, value] : changes.items()) body[key] = value;
    return body;
  };
  // Takes the body by value and erases from its own copy. A missing member is a case apart from
  // one that is null or of the wrong type.
  auto without = [](json body, const char* member) {
    body.erase(member);
    return body;
  };

  struct Case {
    const char* name;
    const char* path;
    json body;
    Auth auth;
    // A wrongly typed login password or join code gets the same status and sentence as a wrong
    // one, 401 or 410, whereas a malformed sync is a plain 400. Too many items in a sync give 413.
    long status;
    std::string sentence;
  };
  // Length is judged before content for a phone: 302 characters bring the sentence on length, not
  // the one on numbers. A registration password over 256 bytes gets the sentence for weak ones
  // instead. Separators in a phone do not count, so the dashed number meets the shop made in
  // SetUp. Flags must be real booleans: "true" as a text is invalid for approve, and for allOthers
  // it selects no device. 18446744073709551615 fits an unsigned 64-bit integer but not a signed
  // one, and is refused.
  const Case cases[] = {
      {"phone of the wrong type", "/register-shop", registration({{"phone", 33612345678}}),
       Auth::kNone, 400, "Numéro de téléphone invalide."},
      {"phone of five digits", "/register-shop", registration({{"phone", "+12 345"}}), Auth::kNone,
       400, "Numéro de téléphone invalide."},
      {"phone of 21 digits", "/register-shop", registration({{"phone", std::string(21, '7')}}),
       Auth::kNone, 400, "Numéro de téléphone invalide."},
      {"phone of letters", "/register-shop", registration({{"phone", "mon numéro"}}), Auth::kNone,
       400, "Numéro de téléphone invalide."},
      {"phone over 300 bytes", "/register-shop", registration({{"phone", "1" + long_text}}),
       Auth::kNone, 400, kTooLong},
      {"password of nine characters", "/register-shop", registration({{"password", "123456789"}}),
       Auth::kNone, 400, kWeak},
      {"password over 256 bytes", "/register-shop",
       registration({{"password", std::string(257, 'p')}}), Auth::kNone, 400, kWeak},
      {"password of the wrong type", "/register-shop", registration({{"password", 1234567890}}),
       Auth::kNone, 400, kWeak},
      {"shop name over 300 bytes", "/register-shop", registration({{"shopName", long_text}}),
       Auth::kNone, 400, kTooLong},
      {"device label over 300 bytes", "/register-shop", registration({{"deviceLabel", long_text}}),
       Auth::kNone, 400, kTooLong},
      {"phone already registered", "/register-shop", registration({{"phone", "+221-77-000-11-22"}}),
       Auth::kNone, 409, "Ce numéro a déjà une boutique. Connectez-vous."},
      {"login without a body member", "/login", json::object(), Auth::kNone, 401,
       "Identifiants incorrects."},
      {"login with a password of the wrong type",
       "/login",
       {{"role", "owner"}, {"phone", kPhone}, {"password", 1234567890}},
       Auth::kNone,
       401,
       "Identifiants incorrects."},
      {"login with an over-long password",
       "/login",
       {{"role", "owner"}, {"phone", kPhone}, {"password", long_text}},
       Auth::kNone,
       400,
       kTooLong},
      {"join code of the wrong type",
       "/staff/join",
       {{"code", 12}, {"password", "caisse-pass-9"}},
       Auth::kNone,
       410,
       "Invitation expirée ou déjà utilisée."},
      {"recovery without a new password",
       "/recover-password",
       {{"phone", kPhone}, {"recoveryCode", "KUVR-AAAA-AAAA-AAAA-AAAA"}},
       Auth::kNone,
       400,
       kWeak},
      {"approval for an unknown phone",
       "/approval/request",
       {{"phone", "+1 555 000 0000"}, {"newPassword", "nouveau-pass-1"}},
       Auth::kNone,
       404,
       "Aucune boutique pour ce numéro."},
      {"approval with a weak password",
       "/approval/request",
       {{"phone", kPhone}, {"newPassword", "court"}},
       Auth::kNone,
       400,
       kWeak},
      {"poll with ids of the wrong type",
       "/approval/poll",
       {{"approvalId", 1}, {"candidateToken", true}},
       Auth::kNone,
       410,
       "Demande refusée ou expirée."},
      {"decision that is not a boolean",
       "/approval/decide",
       {{"approvalId", "x"}, {"approve", "true"}},
       Auth::kOwner,
       400,
       kInvalid},
      {"decision on an unknown request",
       "/approval/decide",
       {{"approvalId", "x"}, {"approve", true}, {"password", "mot-de-passe-1"}},
       Auth::kOwner,
       404,
       "Demande introuvable ou expirée."},
      {"revocation naming nothing", "/devices/revoke", json::object(), Auth::kOwner, 404,
       "Appareil introuvable."},
      {"revocation with allOthers as a text",
       "/devices/revoke",
       {{"allOthers", "true"}},
       Auth::kOwner,
       404,
       "Appareil introuvable."},
      {"revocation of the caller",
       "/devices/revoke",
       {{"deviceId", owner_["deviceId"]}},
       Auth::kOwner,
       400,
       "Utilisez Déconnecter cet appareil sur cet appareil."},
      {"invitation without a login",
       "/staff/invite",
       {{"login", 5}},
       Auth::kOwner,
       404,
       "Caissier inconnu du cloud. Synchronisez puis réessayez."},
      {"sync after below zero", "/sync", owner_sync({{"after", -1}}), Auth::kOwner, 400, kInvalid},
      {"sync after as a text", "/sync", owner_sync({{"after", "0"}}), Auth::kOwner, 400, kInvalid},
      {"sync after as a fraction", "/sync", owner_sync({{"after", 1.5}}), Auth::kOwner, 400,
       kInvalid},
      {"sync after beyond 64 bits", "/sync",
       owner_sync({{"after", json::parse("18446744073709551615")}}), Auth::kOwner, 400, kInvalid},
      {"sync without after", "/sync", without(sync_body(owner_, 0), "after"), Auth::kOwner, 400,
       kInvalid},
      {"sync events as an object", "/sync", owner_sync({{"events", json::object()}}), Auth::kOwner,
       400, kInvalid},
      {"sync without staff updates", "/sync", without(sync_body(owner_, 0), "staffUpdates"),
       Auth::kOwner, 400, kInvalid},
      {"sync of 51 events", "/sync", owner_sync({{"events", many_events}}), Auth::kOwner, 413,
       "Trop d’événements dans une seule synchronisation."},
      {"sync of 31 staff updates", "/sync", owner_sync({{"staffUpdates", many_staff}}),
       Auth::kOwner, 413, "Trop de mises à jour de caissiers dans une seule synchronisation."},
      {"sync of an over-long cashier name", "/sync",
       owner_sync({{"staffUpdates", json::array({staff_update("c1", long_text, true)})}}),
       Auth::kOwner, 400, kTooLong},
  };
  for (const Case& c : cases) {
    // Needs a name of its own, since expect_refusal takes the address of the body.
    std::string body = c.body.dump();
    expect_refusal(c.name, "POST", std::string("/v2") + c.path, &body, c.auth, c.status,
                   c.sentence);
  }
  // None of the refused syncs left anything behind.
  Reply after = sync(cashier_, 0);
  EXPECT_TRUE(after.body["events"].empty()) << after.text;
  // The one entry is the cashier from SetUp; neither c1 nor any of the 31 in the oversized batch
  // was added.
  EXPECT_EQ(sync(owner_, 0).body["staff"].size(), 1u);
}

TEST_F(BadInputTest, LimitsAcceptWhatLiesExactlyOnThem) {
  std::string label(300, 'l');
  std::string shop_name;
  for (int i = 0; i < 150; ++i) shop_name += "é";  // 300 bytes, 150 characters
  struct Case {
    const char* name;
    json changes;
  };
  // Each case brings its own phone, as a number can have only one shop. Spaces and the plus sign
  // are not counted as digits. The password minimum counts characters, since ten é pass, whereas
  // the maximum of 256 is in bytes. The password with spaces has 15 characters as typed; trimmed
  // it would have nine and be refused.
  const Case cases[] = {
      {"phone of six digits", {{"phone", "12 34 56"}}},
      {"phone of twenty digits", {{"phone", "+" + std::string(20, '9')}}},
      {"password of ten two-byte characters", {{"phone", "111111"}, {"password", "éééééééééé"}}},
      {"password of 256 bytes", {{"phone", "222222"}, {"password", std::string(256, 'p')}}},
      {"password counted with its spaces as typed",
       {{"phone", "444444"}, {"password", "   123456789   "}}},
      {"texts of 300 bytes",
       {{"phone", "333333"}, {"shopName", shop_name}, {"deviceLabel", label}}},
  };
  int source = 0;
  for (const Case& c : cases) {
    // Each from an address of its own, as shops are: one address registers only a few.
    Reply r =
        post_from("127.0.1." + std::to_string(++source), "/register-shop", registration(c.changes));
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.text;
  }
}

TEST_F(BadInputTest, BodiesOverFourMebibytesAreTooLarge) {
  // 4 * 1024 * 1024 is 4,194,304 bytes.
  const std::size_t limit = 4 * 1024 * 1024;
  // A login padded to exactly the limit is read and judged; one byte more is not read.
  json login{{"role", "owner"}, {"phone", kPhone}, {"password", "pas-le-bon-1"}, {"pad", ""}};
  // The first dump, with an empty pad, measures everything around the padding. Each x adds exactly
  // one byte, as it needs no escaping, so the second dump lands on the limit.
  std::string at_limit = login.dump();
  login["pad"] = std::string(limit - at_limit.size(), 'x');
  at_limit = login.dump();
  ASSERT_EQ(at_limit.size(), limit);
  // The 401 shows that the body was read to its end and the password compared; a body refused for
  // its size would answer 413.
  expect_refusal("exactly 4 MiB", "POST", "/v2/login", &at_limit, Auth::kNone, 401,
                 "Identifiants incorrects.");
  // A trailing space leaves the JSON valid, so the extra byte is the only ground for refusal.
  std::string over = at_limit + " ";
  expect_refusal("4 MiB and one byte", "POST", "/v2/login", &over, Auth::kNone, 413,
                 "Requête trop volumineuse (4 Mio au plus).");

  // Without a length up front the body is counted as it comes.
  Reply chunked = https_exchange(server_->port(), "POST", "/v2/sync", &over, token(owner_),
                                 {"Transfer-Encoding: chunked"});
  // The same oversized body with a valid session: only counting the bytes that arrive can reveal
  // its size here.
  EXPECT_EQ(chunked.status, 413) << chunked.text;

  // A few kilobytes that inflate past the limit are stopped as they inflate.
  std::filesystem::path bomb = folder_.path() / "bomb.gz";
  std::string command = "head -c 50000000 /dev/zero | gzip -c > '" + bomb.string() + "'";
  // Relies on a shell with head, gzip and /dev/zero.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream file(bomb, std::ios::binary);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string compressed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Well below the limit as sent, so the size on the wire cannot explain the 413 that follows. The
  // 50,000,000 zero bytes are not JSON either: a 400 would mean that the content was judged before
  // the size.
  ASSERT_LT(compressed.size(), limit / 10);
  Reply inflated = https_exchange(server_->port(), "POST", "/v2/login", &compressed, "",
                                  {"Content-Encoding: gzip"});
  EXPECT_EQ(inflated.status, 413) << inflated.text;
  // The service still answers after the oversized bodies.
  EXPECT_EQ(sync(owner_, 0).status, 200);
}

TEST_F(BadInputTest, UnknownPathsAndMethodsAnswerNotFound) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
  };
  // A known path with the wrong method gets the same 404 and sentence as an unknown path, not a
  // 405. Paths match exactly, so a trailing slash makes another address.
  const Case cases[] = {
      {"unknown endpoint", "POST", "/v2/inconnu"},
      {"old version", "POST", "/v1/login"},
      {"trailing slash", "POST", "/v2/login/"},
      {"root", "GET", "/"},
      {"GET on a POST endpoint", "GET", "/v2/sync"},
      {"POST on the GET endpoint", "POST", "/v2/devices"},
      {"DELETE", "DELETE", "/v2/devices"},
  };
  std::string body = "{}";
  for (const Case& c : cases) {
    // GET goes without a body, the other methods with an empty object. The owner's token is sent
    // so that the address alone is at fault.
    expect_refusal(c.name, c.method, c.path, std::string(c.method) == "GET" ? nullptr : &body,
                   Auth::kOwner, 404, "Adresse inconnue du service.");
  }
}

TEST_F(BadInputTest, PushedEventsWithoutATextIdOrKindAreSkipped) {
  // The first five are skipped: no id, an id that is a number, a kind that is a number, an id of
  // blanks only, and an entry that is no object. The last two are kept, the second despite a ts
  // that is a text.
  json events = json::array({
      json{{"kind", "checkout"}},
      json{{"eventId", 5}, {"kind", "checkout"}},
      json{{"eventId", "ok:0"}, {"kind", 3}},
      json{{"eventId", "   "}, {"kind", "checkout"}},
      "pas un objet",
      json{{"eventId", "ok:1"}, {"kind", "checkout"}},
      json{{"eventId", "ok:2"}, {"kind", "park"}, {"ts", "hier"}, {"payload", {{"a", 1}}}},
  });
  // Bad entries do not fail the batch; the sync succeeds and the good ones are stored.
  ASSERT_EQ(sync(cashier_, 0, events).status, 200);
  Reply pulled = sync(owner_, 0);
  // The ts given as a text comes out as null, and so do the missing payload and ts of ok:1.
  // Author, login and role were not in the pushed events: the service adds them from the cashier's
  // session. Member order does not matter in this comparison, but the order of the events does.
  EXPECT_EQ(pulled.body["events"], json::parse(R"json([
    {"author":"Caisse 1 (@caisse1)","eventId":"ok:1","kind":"checkout","login":"caisse1",
     "payload":null,"role":"cashier","ts":null},
    {"author":"Caisse 1 (@caisse1)","eventId":"ok:2","kind":"park","login":"caisse1",
     "payload":{"a":1},"role":"cashier","ts":null}
  ])json"));
}

// Kept apart from BadInputTest because these connections need no shop, and so none of its SetUp.
class TransportTest : public ServiceTest {};

TEST_F(TransportTest, OnlyTlsOneTwoAndLaterAreSpoken) {
  struct Case {
    const char* name;
    long max_version;
    bool connects;
  };
  const Case cases[] = {
      {"TLS 1.1 at most", CURL_SSLVERSION_MAX_TLSv1_1, false},
      {"TLS 1.2 at most", CURL_SSLVERSION_MAX_TLSv1_2, true},
      {"TLS 1.3", CURL_SSLVERSION_MAX_TLSv1_3, true},
  };
  for (const Case& c : cases) {
    // Frees the handle at the end of each turn, so no connection or TLS session of one case
    // carries over to the next.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/v2/devices";
    std::string ca = (dev_certs() / "ca.pem").string();
    std::string sink;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    // Leaves the test authority above as the one to verify against, without the system's
    // certificate folder.
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // libcurl takes both bounds in one value: the lowest version and, in the upper bits, the
    // highest, joined with a bitwise or.
    curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1 | c.max_version);
    // Without a write callback libcurl prints the reply to standard output.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    // Only the transfer is judged. libcurl returns CURLE_OK for an HTTP error status too, as
    // CURLOPT_FAILONERROR is not set, so a refusal for the missing token still counts as a
    // connection.
    EXPECT_EQ(curl_easy_perform(curl.get()) == CURLE_OK, c.connects) << c.name;
  }
}

}  // namespace
}  // namespace kuv::cloud::testing
