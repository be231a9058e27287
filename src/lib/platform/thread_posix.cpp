/*
 * A Job on the caller's stack carries the work to the new thread and any exception back.
 */
#include <pthread.h>

#include <exception>

#include "lib/platform/thread.hpp"

namespace kuv::platform {

namespace {

struct Job {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

void* run_job(void* raw) {
  auto* job = static_cast<Job*>(raw);
  try {
    (*job->work)();
  } catch (...) {
    // An exception escaping a thread's start function would terminate the program.
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  Job job{&work, nullptr};
  pthread_t thread;
  // A size below PTHREAD_STACK_MIN is refused here, so no thread starts.
  bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  // Until this returns, the thread may still use job and work.
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

}  // namespace kuv::platform
