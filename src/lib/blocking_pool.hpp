#pragma once
// A few worker threads for the commands' blocking work (a model call, an account operation),
// so that the window's event loop never waits on the network.
//
// Thread safety: submit may be called from any thread. The destructor must not run on a worker.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kuv::app {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t workers);
  // Stops taking work and drops the tasks still queued (their page is gone with the window),
  // then waits for the running ones, whose own time-outs bound the wait.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the task for the next free worker; false once the pool is stopping. A task answers
  // its own failures: it should not throw.
  bool submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kuv::app
