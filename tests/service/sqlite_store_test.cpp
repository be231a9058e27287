// The embedded store called directly: what a pull costs, and that one shop's pull holds no other
// shop back.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/store.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::cloud {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

class SqliteStoreTest : public ::testing::Test {
 protected:
  // A new shop and its owner's first device.
  Caller add_shop(const std::string& phone_key) {
    ShopRecord shop{
        "shop-" + phone_key, phone_key, phone_key, "Boutique", "Awa", "hash", "hash", kNow};
    DeviceRecord device{
        "dev-" + phone_key, shop.id, kOwnerRole, kOwnerLogin, "Awa", "PC", kNow, kNow, false};
    EXPECT_TRUE(store_->create_shop(shop, device, "token-" + device.id));
    return Caller{device, kNow};
  }

  // Another owner device of the caller's shop.
  Caller add_device(const Caller& of, const std::string& id) {
    DeviceRecord device{id,         of.device.shop, kOwnerRole, kOwnerLogin, "Awa",
                        "Portable", kNow,           kNow,       false};
    store_->link_device(device, "token-" + id, std::nullopt);
    return Caller{device, kNow};
  }

  // Pushes `count` events named prefix-0.. in batches of 50.
  void push(const Caller& caller, const std::string& prefix, int count) {
    for (int start = 0; start < count; start += 50) {
      SyncWrite write;
      for (int i = start; i < std::min(count, start + 50); ++i) {
        write.events.push_back({prefix + "-" + std::to_string(i), "checkout", 1000, "{}", {}});
      }
      write.author = "Awa";
      write.storage_quota = kShopStorageBytes;
      write.take = [](const StoredEvent&) { return true; };
      store_->sync(caller, write);
    }
  }

  struct Pulled {
    SyncRead read;
    std::vector<std::string> ids;
  };

  Pulled pull(const Caller& caller, std::int64_t after) {
    Pulled pulled;
    SyncWrite write;
    write.after = after;
    write.storage_quota = kShopStorageBytes;
    write.take = [&](const StoredEvent& event) {
      pulled.ids.push_back(event.event_id);
      return true;
    };
    pulled.read = store_->sync(caller, write);
    return pulled;
  }

  static constexpr std::int64_t kShopStorageBytes = std::int64_t{1} << 40;

  kuv::testing::TempFolder folder_;
  std::unique_ptr<CloudStore> store_ = open_sqlite_store(folder_.path() / "cloud.sqlite3");
};

// A device that wrote most of its shop's stream pulls it again from the start: what it costs
// must not grow with its own events, which it never receives.
TEST_F(SqliteStoreTest, APullCostsTheSameWhateverNumberOfOwnEventsItPassesOver) {
  std::vector<std::int64_t> steps;
  for (int own : {20, 2000}) {
    Caller pusher = add_shop("+22177" + std::to_string(own));
    Caller other = add_device(pusher, "other-" + std::to_string(own));
    push(pusher, "mine", own / 2);
    push(other, "a", 1);
    push(pusher, "later", own / 2);
    push(other, "b", 2);

    Pulled pulled = pull(pusher, 0);
    EXPECT_EQ(pulled.ids, (std::vector<std::string>{"a-0", "b-0", "b-1"})) << own;
    EXPECT_EQ(pulled.read.cursor, own + 3) << own;
    EXPECT_FALSE(pulled.read.more) << own;
    steps.push_back(pulled.read.pull_steps);
  }
  EXPECT_LT(steps[1], 2 * steps[0])
      << "20 own events: " << steps[0] << " steps, 2000 own events: " << steps[1];
}

TEST_F(SqliteStoreTest, APullInProgressHoldsNoOtherShopBack) {
  Caller pusher = add_shop("+221770001122");
  Caller reader = add_device(pusher, "reader");
  Caller elsewhere = add_shop("+221760001122");
  push(pusher, "e", 3);

  bool other_shop_served = false;
  std::future<void> other;
  SyncWrite write;
  write.storage_quota = kShopStorageBytes;
  write.take = [&](const StoredEvent&) {
    if (other.valid()) return true;
    // Another shop pushes while this pull is between two events.
    other = std::async(std::launch::async, [&] { push(elsewhere, "x", 1); });
    other_shop_served = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return true;
  };
  store_->sync(reader, write);
  EXPECT_TRUE(other_shop_served);
  EXPECT_EQ(pull(add_device(elsewhere, "elsewhere-reader"), 0).ids,
            std::vector<std::string>{"x-0"});
}

// The write-ahead log is bounded while the service runs: past its size it is copied back and
// truncated. The bound is made small here.
TEST(SqliteStoreLogTest, TheWriteAheadLogIsTruncatedOnceItPassesItsBound) {
  constexpr std::int64_t kBound = 256 * 1024;
  kuv::testing::TempFolder folder;
  const std::filesystem::path file = folder.path() / "cloud.sqlite3";
  auto store = open_sqlite_store(file, SqliteStoreOptions{.volume = {}, .wal_limit_bytes = kBound});
  ShopRecord shop{"shop", "+221", "+221", "Boutique", "Awa", "hash", "hash", kNow};
  DeviceRecord device{"dev", "shop", kOwnerRole, kOwnerLogin, "Awa", "PC", kNow, kNow, false};
  ASSERT_TRUE(store->create_shop(shop, device, "token"));
  SyncWrite write;
  for (int i = 0; i < 8; ++i) {
    write.events.push_back(
        {"big-" + std::to_string(i), "park", 1000, "\"" + std::string(200'000, 'x') + "\"", {}});
  }
  write.author = "Awa";
  write.storage_quota = std::int64_t{1} << 40;
  write.take = [](const StoredEvent&) { return true; };
  store->sync(Caller{device, kNow}, write);

  auto wal_bytes = [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(file.string() + "-wal", ec);
    return ec ? std::uintmax_t{0} : size;
  };
  ASSERT_GT(wal_bytes(), static_cast<std::uintmax_t>(kBound));
  // The log is checkpointed by the store's own thread; it is given ample time.
  for (int turn = 0; turn < 100 && wal_bytes() > static_cast<std::uintmax_t>(kBound); ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(wal_bytes(), static_cast<std::uintmax_t>(kBound));
}

// Without a fake, the store reads the file system holding its file, wherever it was named from.
TEST(SqliteStoreVolumeTest, TheVolumeIsReadFromTheFileSystemOfTheFile) {
  kuv::testing::TempFolder folder;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  VolumeSpace space;
  {
    auto store = open_sqlite_store("cloud.sqlite3");
    space = store->volume_space();
  }
  std::filesystem::current_path(before);
  EXPECT_EQ(space.total, std::filesystem::space(folder.path()).capacity);
  EXPECT_GT(space.available, 0u);
}

}  // namespace
}  // namespace kuv::cloud
