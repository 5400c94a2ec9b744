/*
 * Simulates a host link to an AdapterSimulator for tests. Write hands host bytes straight to the
 * simulator, while the simulator's SendToHost only queues bytes. A receive thread later hands
 * those bytes to the installed handler in blocks. SimLinkControl is shared with the test, which
 * sets results and limits through it and reads back counters and the arguments of each Open.
 */
#include "testsupport/SimConduit.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace dral_test {
namespace {

// The receive thread re-checks its stop flag at least this often.
constexpr auto kReceivePoll = std::chrono::milliseconds(20);

}  // namespace

void SimLinkControl::RecordOpen(const std::string& arg1, const std::string& arg2) {
  std::lock_guard<std::mutex> lock(mutex_);
  openArgs_.emplace_back(arg1, arg2);
}

std::vector<std::pair<std::string, std::string>> SimLinkControl::OpenArgs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openArgs_;
}

void SimLinkControl::SetPortName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  portName_ = std::move(name);
}

std::string SimLinkControl::PortName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty name means none was set, so the default kPortName is given.
  return portName_.empty() ? SimConduit::kPortName : portName_;
}

SimConduit::SimConduit(AdapterSimulator& adapter, SimLinkControl& control)
    : adapter_(adapter), control_(control) {
  control_.Constructed.fetch_add(1);
  receiver_ = std::thread([this] { ReceiveLoop(); });
}

SimConduit::~SimConduit() {
  // Detaching first means no SendToHost can queue bytes while the thread is being stopped.
  adapter_.Detach(this);  // waits for a SendToHost in progress
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stop_ = true;
  }
  queued_.notify_all();
  receiver_.join();
  control_.Destroyed.fetch_add(1);
}

bool SimConduit::Open(std::string openArg1, std::string openArg2) {
  // Only the first Open records the debug level, since fetch_add returns the earlier count.
  if (control_.OpenCalls.fetch_add(1) == 0) control_.DebugLevelSeen.store(DebugLevel.load());
  control_.RecordOpen(openArg1, openArg2);
  if (control_.OpenHook) control_.OpenHook();
  const bool ok = control_.OpenResult.load();
  if (ok) {
    // The adapter is plugged into the link that opened, so several links may share one model.
    adapter_.Attach(this);
    open_.store(true);
  }
  return ok;
}

void SimConduit::Close() {
  control_.CloseCalls.fetch_add(1);
  open_.store(false);
  adapter_.Detach(this);
}

bool SimConduit::IsOpen() {
  return open_.load() && control_.LinkUp.load();
}

void SimConduit::SetReceiveHandler(dral::ReceiveHandler handler) {
  (handler.IsSet() ? control_.HandlerSets : control_.HandlerClears).fetch_add(1);
  handler_.Set(handler);
}

int SimConduit::Write(const uint8_t* buf, int len) {
  if (!IsOpen() || buf == nullptr || len <= 0) return 0;
  const int limit = control_.WriteLimit.load();
  // A negative WriteLimit means no limit. With a limit of 3, writing 10 bytes passes 3 and returns
  // 3, and a limit of 0 accepts nothing.
  const int taken = limit < 0 ? len : std::min(len, limit);
  if (taken == 0) return 0;
  adapter_.FromHost(buf, static_cast<size_t>(taken));
  control_.BytesWritten.fetch_add(static_cast<uint64_t>(taken));
  return taken;
}

void SimConduit::SendToHost(const uint8_t* bytes, size_t n) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.insert(queue_.end(), bytes, bytes + n);
  }
  queued_.notify_one();
}

void SimConduit::ReceiveLoop() {
  std::vector<uint8_t> block;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queued_.wait_for(lock, kReceivePoll, [this] { return stop_ || !queue_.empty(); });
      // Stopping drops any bytes still queued.
      if (stop_) return;
      // MaxBlock caps each delivery, with 0 or less counting as 1: with 10 bytes queued and
      // MaxBlock 4, the handler gets 4, 4 and 2. The handler runs after the lock is released.
      const size_t n =
          std::min(queue_.size(), static_cast<size_t>(std::max(1, control_.MaxBlock.load())));
      block.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Bytes that arrive while no handler is installed are lost, as on a real link.
    if (!block.empty()) handler_.Call(block.data(), static_cast<int>(block.size()));
  }
}

}  // namespace dral_test
