#pragma once
// Threads with a stack size of the program's choosing, for work that needs more stack than the
// system gives a new thread by default.

#include <cstddef>
#include <functional>

namespace kuv::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end. Answers
// false when the thread cannot be made (the work then never runs). An exception thrown by the
// work is thrown again here, on the calling thread.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace kuv::platform
