#include "unified/sync_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "support/shop_fixture.hpp"
#include "unified/capture.hpp"
#include "unified/fake_cloud.hpp"
#include "unified/live_cloud.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kPassword = "mot-de-passe-1";
constexpr const char* kPhone = "+221770001122";
// A guard against a worker that never gets there; no test waits for it to run out.
constexpr seconds kPatience{30};

// The worker's sleep, ended only when the test says (or when the worker is woken). Its state
// lives under the service's `wake` mutex, the one the worker holds around its wait, and it
// signals on the service's `wake_signal`.
class ManualSleep : public unified::SyncSleep {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, seconds duration,
            const std::function<bool()>& woken) override {
    durations_.push_back(duration);
    sleeping_ = true;
    signal.notify_all();
    signal.wait(lock, [&] { return woken() || to_end_ > 0; });
    sleeping_ = false;
    if (woken()) {
      ++woken_returns_;
    } else {
      --to_end_;
    }
  }

  // The sleeps begun so far, in order. Read under the `wake` mutex.
  const std::vector<seconds>& durations() const { return durations_; }
  int woken_returns() const { return woken_returns_; }
  bool sleeping() const { return sleeping_; }
  void end_one() { ++to_end_; }

 private:
  std::vector<seconds> durations_;
  bool sleeping_ = false;
  int woken_returns_ = 0;
  int to_end_ = 0;
};

// What a committed exchange writes into the account row.
std::string account_marks(const Device& device) {
  db::Connection sync = device.sync_db();
  db::Statement st =
      sync.prepare("SELECT cursor || '|' || last_sync || '|' || pending_approvals FROM account");
  return st.step() ? st.text(0) : "no row";
}

// A device whose sync worker runs on its own thread with the manual sleep.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    install_clock(&clock_);
    unified::install_sync_sleep(&sleep_);
  }
  ~WorkerTest() override {
    stop_worker();
    unified::install_sync_sleep(nullptr);
    install_clock(nullptr);
  }

  void register_owner(Device& device) {
    device.request({{"op", "registerShop"},
                    {"phone", kPhone},
                    {"shopName", "Boutique Awa"},
                    {"ownerName", "Awa"},
                    {"password", kPassword}});
    // Registration wakes the worker; these tests start it asleep.
    device.service().wake.store(false);
  }

  void start_worker(Device& device) {
    worker_device_ = &device;
    gone_ = device.service_ptr();
    unified::start_sync_worker(device.service_ptr(), device.shared());
  }

  unified::UnifiedService& service() { return worker_device_->service(); }

  // Until the worker has begun its n-th sleep (counting from 1).
  void wait_for_sleep(std::size_t n) {
    std::unique_lock lock(service().wake.mutex);
    ASSERT_TRUE(service().wake_signal.wait_for(lock, kPatience,
                                               [&] { return sleep_.durations().size() >= n; }))
        << "sleep " << n << " never began";
  }

  // Once the worker sleeps, ends that sleep, then waits until it begins the next one.
  void end_sleep_and_wait_for_next() {
    std::size_t next = 0;
    {
      std::unique_lock lock(service().wake.mutex);
      ASSERT_TRUE(service().wake_signal.wait_for(lock, kPatience, [&] {
        return sleep_.sleeping();
      })) << "the worker never went to sleep";
      next = sleep_.durations().size() + 1;
      sleep_.end_one();
      service().wake_signal.notify_all();
    }
    wait_for_sleep(next);
  }

  std::vector<seconds> durations() {
    std::lock_guard lock(service().wake.mutex);
    return sleep_.durations();
  }
  int woken_returns() {
    std::lock_guard lock(service().wake.mutex);
    return sleep_.woken_returns();
  }

  // The program's end, as far as the worker can tell: the service is dropped while the worker
  // sleeps; the worker's pass runs out and its thread ends without touching anything else.
  void stop_worker() {
    if (!worker_device_) return;
    {
      unified::UnifiedService& held = service();
      std::unique_lock lock(held.wake.mutex);
      EXPECT_TRUE(held.wake_signal.wait_for(lock, kPatience, [&] { return sleep_.sleeping(); }))
          << "the worker never went back to sleep";
      // The worker's own reference keeps the service while it sleeps, and it cannot leave its
      // sleep before this lock is let go.
      worker_device_->drop_service();
      worker_device_ = nullptr;
      sleep_.end_one();
      held.wake_signal.notify_all();
    }
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    while (!gone_.expired() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(gone_.expired()) << "the worker kept the service";
  }

  TempFolder home_folder_;
  ScopedDataHome home_{home_folder_.path()};
  ManualClock clock_;
  ManualSleep sleep_;
  Device* worker_device_ = nullptr;
  std::weak_ptr<unified::UnifiedService> gone_;
};

class FakeWorkerTest : public WorkerTest {
 protected:
  FakeWorkerTest() {
    json registered = owner_session_answer();
    registered["recoveryCode"] = "KUVR-7QX2-M9PD-41KC-ZT8W";
    cloud_.answer("/register-shop", 200, registered);
    register_owner(device_);
  }
  ~FakeWorkerTest() override { stop_worker(); }

  static json good_reply() {
    return json{{"shopId", "shop-1"},      {"role", "owner"}, {"login", "owner"},
                {"events", json::array()}, {"cursor", 0},     {"more", false}};
  }

  FakeCloud cloud_;
  Device device_{"Caisse 1"};
};

TEST_F(FakeWorkerTest, TheSleepGrowsWithTheFailedExchangesAndShrinksAfterACommit) {
  cloud_.answer("/sync", 503, {{"error", "Maintenance en cours."}});
  start_worker(device_);

  // The round at start fails, then five more.
  for (int pass = 0; pass < 5; ++pass) {
    wait_for_sleep(static_cast<std::size_t>(pass) + 1);
    end_sleep_and_wait_for_next();
  }
  cloud_.answer("/sync", 200, good_reply());
  end_sleep_and_wait_for_next();

  EXPECT_EQ(durations(), (std::vector<seconds>{seconds(45), seconds(60), seconds(90), seconds(120),
                                               seconds(120), seconds(120), seconds(35)}));
  EXPECT_EQ(cloud_.calls_to("/sync").size(), 7u);
  EXPECT_EQ(service().failed_rounds.load(), 0u);
}

TEST_F(FakeWorkerTest, AfterSevenFailuresTheWorkerSleepsTwoMinutes) {
  device_.service().failed_rounds = 7;
  cloud_.answer("/sync", 503, {{"error", "Maintenance en cours."}});
  start_worker(device_);
  wait_for_sleep(1);
  cloud_.answer("/sync", 200, good_reply());

  end_sleep_and_wait_for_next();

  EXPECT_EQ(durations(), (std::vector<seconds>{seconds(120), seconds(35)}));
}

TEST_F(FakeWorkerTest, AWakeBeforeStartIsAnsweredByTheRoundAtStart) {
  cloud_.answer("/sync", 200, good_reply());
  unified::wake_sync_worker(device_.service());
  start_worker(device_);

  wait_for_sleep(1);

  EXPECT_FALSE(service().wake.load()) << "the first sleep would end at once for a second round";
  EXPECT_EQ(woken_returns(), 0);
  EXPECT_EQ(cloud_.calls_to("/sync").size(), 1u);
}

TEST_F(FakeWorkerTest, TwoWakeUpsDuringARoundGiveOneMoreRound) {
  cloud_.answer("/sync", 200, good_reply());
  cloud_.hold("/sync");
  start_worker(device_);
  ASSERT_TRUE(cloud_.wait_for_held());

  unified::wake_sync_worker(service());
  unified::wake_sync_worker(service());
  cloud_.release();

  // The first sleep gives way to the wake at once; the second waits, since nobody woke it.
  wait_for_sleep(2);
  EXPECT_EQ(woken_returns(), 1);
  EXPECT_EQ(cloud_.calls_to("/sync").size(), 2u);
  EXPECT_FALSE(service().wake.load());
}

TEST_F(FakeWorkerTest, APassDueWhileAnAccountOperationRunsChangesNothing) {
  cloud_.answer("/sync", 200, good_reply());
  unified::queue_pending_event(device_.shop_db(), "pending-1", "expense", json::object());
  const std::string account = account_marks(device_);
  {
    // The round at start and the pass after its sleep both fall while the guard is held.
    std::lock_guard guard(device_.service().sync_guard);
    start_worker(device_);
    wait_for_sleep(1);
    end_sleep_and_wait_for_next();
  }

  EXPECT_TRUE(cloud_.calls_to("/sync").empty());
  EXPECT_EQ(service().last_error.load(), std::nullopt);
  EXPECT_EQ(service().failed_rounds.load(), 0u);
  db::Statement pending = device_.shop_db().prepare("SELECT count(*) FROM sync_pending");
  ASSERT_TRUE(pending.step());
  EXPECT_EQ(pending.int64(0), 1);
  EXPECT_EQ(account_marks(device_), account);
}

TEST_F(FakeWorkerTest, ALocalFailureOfTheRoundBecomesTheLastError) {
  TempFolder elsewhere;
  {
    std::lock_guard hold(device_.shared().mutex);
    device_.shared().local = Local::open(elsewhere.path());
  }
  start_worker(device_);

  end_sleep_and_wait_for_next();

  EXPECT_EQ(service().last_error.load(), "Le coffre ouvert ne correspond pas au profil actif.");
  EXPECT_EQ(device_.request({{"op", "status"}})["error"],
            "Le coffre ouvert ne correspond pas au profil actif.");
  EXPECT_TRUE(cloud_.calls_to("/sync").empty());
}

TEST_F(FakeWorkerTest, TheThreadEndsOnceTheServiceIsGone) {
  cloud_.answer("/sync", 200, good_reply());
  start_worker(device_);
  wait_for_sleep(1);

  stop_worker();  // fails the test when the worker keeps the service

  // The round at start, and the pass that was due when the service went; nothing after it.
  EXPECT_EQ(cloud_.calls_to("/sync").size(), 2u);
}

// Opened offline, the header must say so within seconds: the first round runs at start, before
// any sleep, and the next status carries its failure.
TEST_F(FakeWorkerTest, OpenedOfflineTheFirstRoundFailsBeforeAnySleep) {
  cloud_.go_offline();
  start_worker(device_);

  wait_for_sleep(1);

  EXPECT_EQ(woken_returns(), 0);
  EXPECT_EQ(service().failed_rounds.load(), 1u);
  EXPECT_EQ(durations(), std::vector<seconds>{seconds(45)});
  EXPECT_TRUE(device_.request({{"op", "status"}})["error"].is_string());
}

// `unlock` wakes the worker while its account operation still holds the sync guard: the pass
// that wake starts finds the guard held, and the round it owes must follow the guard's release
// instead of a whole sleep later.
TEST_F(FakeWorkerTest, AWakeSentUnderTheSyncGuardGivesARoundOnceTheGuardIsFree) {
  cloud_.answer("/sync", 200, good_reply());
  start_worker(device_);
  wait_for_sleep(1);
  const std::size_t before = cloud_.calls_to("/sync").size();

  cloud_.hold("/sync");
  auto account_op = std::async(std::launch::async, [&] {
    return device_.request({{"op", "syncNow"}});
  });
  ASSERT_TRUE(cloud_.wait_for_held());
  unified::wake_sync_worker(service());
  wait_for_sleep(2);  // that pass ran no round: the guard was held
  cloud_.release();
  account_op.get();

  wait_for_sleep(3);
  EXPECT_EQ(cloud_.calls_to("/sync").size(), before + 2);
  EXPECT_EQ(woken_returns(), 2) << "no sleep was ended by the test";
}

// ---- with the real service -------------------------------------------------------------------

json product_creation() {
  return json{{"op", "Création"},      {"request", "r-1"}, {"sku", "SAVON"}, {"name", "Savon"},
              {"category", "Hygiène"}, {"unit", "pièce"},  {"cost", 300},    {"price", 500},
              {"threshold", 2},        {"qty", 10}};
}

class LiveWorkerTest : public WorkerTest {
 protected:
  LiveWorkerTest() { register_owner(owner_); }
  ~LiveWorkerTest() override { stop_worker(); }

  LiveCloud cloud_;
  Device owner_{"PC comptoir"};
};

TEST_F(LiveWorkerTest, ASaleMadeDuringARoundIsPushedBeforeTheNextSleepEnds) {
  cloud_.hold_sync();
  start_worker(owner_);
  ASSERT_TRUE(cloud_.wait_for_held_sync());

  // The command wakes the worker after the op, as every stock_request does.
  auto sale = std::async(std::launch::async, [&] {
    owner_.stock(product_creation());
    db::Connection sync = owner_.sync_db();
    db::Statement st = sync.prepare("SELECT event_id FROM outbox");
    return st.step() ? st.text(0) : std::string("nothing queued");
  });
  const bool sold_meanwhile = sale.wait_for(kPatience) == std::future_status::ready;
  cloud_.release_sync();
  ASSERT_TRUE(sold_meanwhile) << "the round held Local across the exchange";
  const std::string sale_event = sale.get();

  wait_for_sleep(2);
  bool pushed = false;
  for (const PushRecord& push : cloud_.pushes()) {
    for (const std::string& id : push.event_ids) pushed = pushed || id == sale_event;
  }
  EXPECT_TRUE(pushed) << sale_event;
  EXPECT_EQ(woken_returns(), 1) << "no sleep was ended by the test";
  EXPECT_EQ(owner_.request({{"op", "status"}})["pendingCount"], 0);
}

TEST_F(LiveWorkerTest, AChangePulledByTheWorkerReachesThePagesNextStatus) {
  Device second("Tablette");
  second.request({{"op", "loginOnline"}, {"phone", kPhone}, {"password", kPassword}});
  second.request({{"op", "status"}});  // takes whatever the login's own round reported
  second.service().wake.store(false);
  owner_.stock(product_creation());
  owner_.sync_now();
  start_worker(second);

  end_sleep_and_wait_for_next();

  EXPECT_EQ(second.request({{"op", "status"}})["updated"], true);
  EXPECT_EQ(second.request({{"op", "status"}})["updated"], false);
  db::Statement st = second.shop_db().prepare("SELECT qty FROM products WHERE sku='SAVON'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 10);
  stop_worker();  // before the second device goes
}

}  // namespace
}  // namespace kuv::testing
