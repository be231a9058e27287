// With little free disk left the service stores nothing new: pushes and registrations are
// refused, while logins and pulls go on. The volume's reading is faked.

#include "https_harness.hpp"

namespace kuv::cloud::testing {
namespace {

const char* const kPhone = "+221 77 000 11 22";
const char* const kPassword = "mot-de-passe-1";
const char* const kDiskNearlyFull = "Espace disque du cloud presque plein. Réessayez plus tard.";

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

using LowDiskTest = ServiceTest;

TEST_F(LowDiskTest, PushesAndRegistrationsWaitForRoomWhileLoginsAndPullsGoOn) {
  // Both sessions are opened while the harness still reports 100 GiB free of 200, before the
  // volume shrinks.
  json owner = register_shop(kPhone);
  json reader = login_owner(kPhone, kPassword, "Portable");
  struct Case {
    const char* name;
    std::uint64_t available;
    std::uint64_t total;
    bool refused;
  };
  // Room means at least 1 GiB and at least 5 % of the volume. The first row has almost 10 % free
  // and fails on the 1 GiB floor alone; the second has 4.9 % and fails on the share alone. The
  // last two sit exactly on a limit, which still counts as room.
  const Case cases[] = {
      {"under 1 GiB of a small volume", kGiB - 1, 10 * kGiB, true},
      {"under 5 % of a large volume", 49 * kGiB, 1000 * kGiB, true},
      {"1 GiB and 5 % of the volume", kGiB, 20 * kGiB, false},
      {"5 % of a large volume", 50 * kGiB, 1000 * kGiB, false},
  };
  std::int64_t cursor = 0;
  int n = 0;
  for (const Case& c : cases) {
    volume_available_ = c.available;
    volume_total_ = c.total;
    // The id takes n before the registration below increments it, so no round repeats the phone or
    // the event of another.
    const std::string id = "e" + std::to_string(n);
    Reply registered =
        post("/register-shop", {{"phone", "+221 76 000 00 " + std::to_string(10 + n++)},
                                {"shopName", "Autre"},
                                {"ownerName", "Binta"},
                                {"password", kPassword},
                                {"deviceLabel", "PC"}});
    Reply pushed = sync(owner, 0, json::array({event(id)}));
    Reply pulled = sync(reader, cursor);
    ASSERT_EQ(pulled.status, 200) << c.name << ": " << pulled.text;
    // The reader moves past what it has pulled, so in the next round an accepted push shows up as
    // exactly one event.
    cursor = pulled.body["cursor"];
    EXPECT_EQ(login_owner(kPhone, kPassword, "Tablette")["role"], "owner") << c.name;
    if (c.refused) {
      for (const Reply* r : {&registered, &pushed}) {
        EXPECT_EQ(r->status, 507) << c.name << ": " << r->text;
        EXPECT_EQ(r->body.value("error", ""), kDiskNearlyFull) << c.name;
      }
      // An event stored despite the 507 would show here, since the pull follows the push.
      EXPECT_TRUE(pulled.body["events"].empty()) << c.name << ": " << pulled.text;
    } else {
      EXPECT_EQ(registered.status, 200) << c.name << ": " << registered.text;
      EXPECT_EQ(pushed.status, 200) << c.name << ": " << pushed.text;
      ASSERT_EQ(pulled.body["events"].size(), 1u) << c.name << ": " << pulled.text;
      EXPECT_EQ(pulled.body["events"][0]["eventId"], id) << c.name;
    }
  }
}

}  // namespace
}  // namespace kuv::cloud::testing
