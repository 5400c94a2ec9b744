/*
 * Implements the declared helpers: polling against a steady-clock deadline, a per-thread count of
 * voluntary context switches, whole-file stream reads and writes, and capability removal through
 * the raw capget and capset calls.
 */
#include "testsupport/test_util.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <thread>

namespace dral_test {

using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is checked before the deadline, so even a zero time-out calls it once.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long WaitsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  // Only voluntary switches are counted here; preemption on a busy machine goes to ru_nivcsw
  // instead.
  return usage.ru_nvcsw;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void WriteFile(const std::string& path, const std::string& text, std::filesystem::perms perms) {
  WriteFile(path, text);
  std::filesystem::permissions(path, perms);
}

std::string ReadFile(const std::string& path) {
  std::ostringstream s;
  // When the file cannot be opened, nothing is inserted and the result stays empty.
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

int DropCapabilities(std::initializer_list<int> capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return errno;
  for (const int capability : capabilities) {
    // Capability 33, for example, clears bit 1 of the second 32-bit word; the inheritable set
    // stays as it was.
    const unsigned bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

}  // namespace dral_test
