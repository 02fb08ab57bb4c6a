#pragma once
// Whether anything has happened in the process since a watcher last looked: a thread that only has
// something to do after the process's work changed (the memory trim) sleeps until then, instead of
// waking now and then while nothing happens. The loops tell it when they begin working, when they
// go idle and when a connection ends; each is rare on the hot path, and a note while one is
// already pending is a plain load.
#include <atomic>

namespace platform {

class Activity {
 public:
  static void Note() noexcept {
    if (seen_.load(std::memory_order_relaxed)) return;
    if (!seen_.exchange(true, std::memory_order_acq_rel)) seen_.notify_all();
  }
  // The watcher is about to look: what it sees from now on is new.
  static void Forget() noexcept { seen_.store(false, std::memory_order_release); }
  // Sleeps until something is noted (at once when something was since Forget).
  static void Wait() noexcept { seen_.wait(false, std::memory_order_acquire); }

 private:
  static inline std::atomic<bool> seen_{true};
};

}  // namespace platform
