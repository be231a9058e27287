#include "lib/blocking_pool.hpp"

#include <utility>

namespace kuv::app {

BlockingPool::BlockingPool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool BlockingPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void BlockingPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Ignored on purpose: a task answers the page itself, and an exception that escaped it
      // has no one left to tell; the worker must survive it for the next command.
    }
  }
}

}  // namespace kuv::app
