// Whether a thread of this process is blocked: lets a test go on once another thread has
// reached the blocking call it is about to make, instead of giving it a fixed time.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace dral_test {

// The id of the calling thread, as /proc names it.
inline pid_t ThisThreadId() { return gettid(); }

// The number of threads this process has now.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True while thread `tid` (of this process, or the main thread of another: its pid) sleeps in
// a blocking call (state S in its stat line). A thread that has ended, or whose state cannot be
// read, does not sleep.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'S';
}

// Waits up to `timeoutMs` until thread `tid` sleeps in the kernel. Call it once the thread
// has announced (through an atomic it sets) that the only blocking call left before it is the
// one the test means: then a sleeping thread is inside that call.
inline bool WaitUntilThreadSleeps(pid_t tid, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ThreadSleeps(tid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Holds thread `tid` of this process inside a signal handler from construction to destruction:
// a thread blocked in a wait then looks at nothing (and is woken by nothing) until the test has
// changed what it will see. Construct it only while the thread sleeps in that wait (see
// WaitUntilThreadSleeps), never while it holds a lock the test needs. One at a time.
class ThreadHold {
 public:
  explicit ThreadHold(pid_t tid, int timeoutMs = 5000) {
    struct sigaction action {};
    action.sa_handler = &ThreadHold::Handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(Signal(), &action, nullptr);  // stays: a late signal then finds it, not death
    State().store(kAsked);
    if (syscall(SYS_tgkill, getpid(), tid, Signal()) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (State().load() != kHeld && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  ~ThreadHold() { State().store(kReleased); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  bool Held() const { return State().load() == kHeld; }

 private:
  enum : int { kAsked, kHeld, kReleased };
  static int Signal() { return SIGRTMIN + 5; }
  static std::atomic<int>& State() {
    static std::atomic<int> state{kReleased};
    return state;
  }
  static void Handler(int) {
    int expected = kAsked;
    if (!State().compare_exchange_strong(expected, kHeld)) return;
    while (State().load() != kReleased) {
      const timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
  }
};

}  // namespace dral_test
