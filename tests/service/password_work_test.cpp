// The places for hashing: a request that finds them all taken waits through the clock, which is
// where the server gives the request's turn back to the requests that hash nothing.

#include "service/password_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kuv::cloud {
namespace {

class WaitCountingClock : public ManualUnixClock {
 public:
  void wait(const std::function<void()>& blocking) override {
    ++waits;
    blocking();
  }
  std::atomic<int> waits{0};
};

TEST(PasswordWorkTest, AHashFindingEveryPlaceTakenWaitsThroughTheClock) {
  PasswordWork work(60, 1);
  WaitCountingClock clock;
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    work.run(clock, [&] {
      holding.set_value();
      released.wait();
      return 0;
    });
  });
  holding.get_future().wait();

  std::atomic<bool> second_ran{false};
  std::thread second([&] { work.run(clock, [&] { return second_ran = true; }); });
  for (int i = 0; i < 500 && clock.waits == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(clock.waits, 1);
  EXPECT_FALSE(second_ran) << "only one hash runs at a time";
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(second_ran);

  work.run(clock, [] { return 0; });
  EXPECT_EQ(clock.waits, 1) << "a free place is taken without waiting";
}

}  // namespace
}  // namespace kuv::cloud
