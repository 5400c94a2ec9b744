#include "plat/scheduling.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/test_env.h"
#include "testsupport/test_util.h"

namespace {

using plat::ThreadPriority;

constexpr int kChildTimeoutMs = 20000;

// A thread that reports its id and waits until released.
class ParkedThread {
 public:
  ParkedThread() : thread_([this] { Run(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return id_ != 0; });
  }
  ~ParkedThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  plat::ThreadId Id() const { return id_; }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    id_ = plat::CurrentThreadId();
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    plat::ForgetThreadPriority(id_);
  }
  std::mutex mutex_;  // guards id_ and released_
  std::condition_variable cv_;
  plat::ThreadId id_ = 0;
  bool released_ = false;
  std::thread thread_;
};

class SchedulingTest : public dral_test::IsolatedTest {};

// Runs a child in `role` and expects it to succeed.
void RunChild(const std::string& role) {
  const pid_t pid = dral_test::SpawnSelf(dral_test::CurrentTestFilter(), role);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(dral_test::WaitChild(pid, kChildTimeoutMs), 0) << role;
}

// Every test that raises does so in a child in a session made for the test: a raise of the
// session's group, right or wrong, changes nothing outside the test.

TEST_F(SchedulingTest, RaisingTheClassReachesEveryThreadThatRunsAlready) {
  if (dral_test::Role() != "raiser") return RunChild("raiser");
  ASSERT_GT(setsid(), 0);
  ParkedThread plain;
  ParkedThread highest;
  ParkedThread critical;
  plat::SetThreadPriority(highest.Id(), ThreadPriority::Highest);
  plat::SetThreadPriority(critical.Id(), ThreadPriority::TimeCritical);
  EXPECT_EQ(dral_test::NiceOf(highest.Id()), -4);
  EXPECT_FALSE(dral_test::IsRealTime(critical.Id()));  // only the High class runs in real time

  if (!plat::RaiseProcessPriority()) GTEST_SKIP() << "needs CAP_SYS_NICE";
  EXPECT_TRUE(plat::ProcessPriorityRaised());
  EXPECT_EQ(dral_test::NiceOf(plat::CurrentThreadId()), -10);
  EXPECT_EQ(dral_test::NiceOf(plain.Id()), -10);
  EXPECT_EQ(dral_test::NiceOf(highest.Id()), -15);
  EXPECT_TRUE(dral_test::IsRealTime(critical.Id()));

  plat::SetThreadPriority(critical.Id(), ThreadPriority::Lowest);
  EXPECT_FALSE(dral_test::IsRealTime(critical.Id()));
  EXPECT_EQ(dral_test::NiceOf(critical.Id()), -7);

  // A thread that a lowered thread starts begins at its creator's value and adopts the class.
  std::atomic<int> inherited{0};
  std::atomic<int> adopted{0};
  plat::SetThreadPriority(plat::CurrentThreadId(), ThreadPriority::Idle);
  std::thread later([&] {
    inherited = dral_test::NiceOf(plat::CurrentThreadId());
    plat::AdoptProcessPriority();
    adopted = dral_test::NiceOf(plat::CurrentThreadId());
  });
  later.join();
  plat::SetThreadPriority(plat::CurrentThreadId(), ThreadPriority::Normal);
  EXPECT_EQ(inherited, 19);
  EXPECT_EQ(adopted, -10);
}

// Without the right to lower a nice value the threads stay where they are, and the debug
// output says so once.
TEST_F(SchedulingTest, WithoutTheRightEverythingStaysNormalAndTheDebugOutputSaysSoOnce) {
  if (dral_test::Role() == "unprivileged") {
    ASSERT_GT(setsid(), 0);
    const std::string logPath = env_.RegistryDir() + "/stderr.txt";
    const int log = open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log, 0);
    ASSERT_EQ(dup2(log, STDERR_FILENO), STDERR_FILENO);
    setenv("DRAL_DEBUG", "1", 1);
    // Start from the value of an unprivileged program (another test may have raised this one).
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 0), 0);
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
    // Root keeps CAP_SYS_NICE until it leaves uid 0.
    if (geteuid() == 0) {
      ASSERT_TRUE(dral_test::BecomeOtherUser());
    }

    ParkedThread highest;
    plat::SetThreadPriority(highest.Id(), ThreadPriority::Highest);
    EXPECT_FALSE(plat::RaiseProcessPriority());
    EXPECT_FALSE(plat::ProcessPriorityRaised());
    plat::SetThreadPriority(highest.Id(), ThreadPriority::TimeCritical);
    EXPECT_EQ(dral_test::NiceOf(plat::CurrentThreadId()), 0);
    EXPECT_EQ(dral_test::NiceOf(highest.Id()), 0);
    EXPECT_FALSE(dral_test::IsRealTime(highest.Id()));

    std::string text(4096, '\0');
    const ssize_t n = pread(log, text.data(), text.size(), 0);
    ASSERT_GE(n, 0);
    text.resize(static_cast<size_t>(n));
    const std::string line = "Thread priorities cannot be raised";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    return;
  }
  RunChild("unprivileged");
}

// The kernel's scheduling group of this process's session, as /proc/self/autogroup shows it
// ("/autogroup-N nice V"); empty where the kernel has no such groups.
std::string SessionGroup() { return dral_test::ReadFile("/proc/self/autogroup"); }

std::string GroupNice(const std::string& group) {
  const size_t at = group.find(" nice ");
  return at == std::string::npos ? group : group.substr(at);
}

// Sets this process's session group to nice 0, as a program with CAP_SYS_ADMIN can at any
// time: the kernel then refuses the next 100 ms of changes by every program without it.
bool ChangeOwnGroup() {
  const int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, "0", 1) == 1;
  close(fd);
  return written;
}

// Gives up CAP_SYS_ADMIN and keeps every other right (CAP_SYS_NICE included).
bool DropSysAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SYS_ADMIN);
  data[0].permitted &= ~(1u << CAP_SYS_ADMIN);
  data[0].inheritable &= ~(1u << CAP_SYS_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}

// A process that leads its own session ranks against other sessions as its class does; one that
// only belongs to a session (here one made for the test) leaves the session's other programs
// where they are.
TEST_F(SchedulingTest, ASessionLeaderRaisesItsSessionsGroupAndAMemberLeavesItAlone) {
  if (SessionGroup().empty()) GTEST_SKIP() << "no scheduling groups per session here";
  const std::string role = dral_test::Role();
  if (role == "leader") {
    ASSERT_GT(setsid(), 0);
    ASSERT_EQ(GroupNice(SessionGroup()), " nice 0\n");
    if (!plat::RaiseProcessPriority()) GTEST_SKIP() << "needs CAP_SYS_NICE";
    EXPECT_EQ(GroupNice(SessionGroup()), " nice -10\n");
    return;
  }
  if (role == "session") {  // leads a session made for the member
    ASSERT_GT(setsid(), 0);
    RunChild("member");
    return;
  }
  if (role == "member") {
    ASSERT_EQ(getsid(0), getppid()) << "not in the session made for it";
    const std::string before = SessionGroup();
    if (!plat::RaiseProcessPriority()) GTEST_SKIP() << "needs CAP_SYS_NICE";
    EXPECT_EQ(SessionGroup(), before);
    return;
  }
  RunChild("leader");
  RunChild("session");
}

// Without CAP_SYS_ADMIN the kernel refuses a group change within 100 ms of another one anywhere
// on the machine. A leader raised right after such a change gets its group raised all the same,
// by its retry; while changes keep coming (a busy machine) the refusal it is left with shows in
// the debug output. Either outcome passes whatever the timing; neither leaves the group at 0
// without a word, and a refusal is reported only after the retry has waited out the kernel's
// interval (a pause only makes the raise take longer).
TEST_F(SchedulingTest, ARefusedGroupRaiseIsRetriedAndARemainingRefusalIsReported) {
  if (SessionGroup().empty()) GTEST_SKIP() << "no scheduling groups per session here";
  const std::string role = dral_test::Role();
  const std::string changing = env_.RegistryDir() + "/changing";
  const std::string stop = env_.RegistryDir() + "/stop-changes";
  if (role == "changer") {  // changes its own group every 10 ms, as long as the raise runs
    ASSERT_GT(setsid(), 0);
    for (int i = 0; i < kChildTimeoutMs / 10 && access(stop.c_str(), F_OK) != 0; ++i) {
      ASSERT_TRUE(ChangeOwnGroup());
      if (i == 0) dral_test::WriteFile(changing, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return;
  }
  if (role == "after-one-change" || role == "among-changes") {
    ASSERT_GT(setsid(), 0);
    if (geteuid() != 0) GTEST_SKIP() << "needs CAP_SYS_ADMIN to change a group at any time";
    const std::string logPath = env_.RegistryDir() + "/" + role + ".txt";
    const int log = open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log, 0);
    ASSERT_EQ(dup2(log, STDERR_FILENO), STDERR_FILENO);
    setenv("DRAL_DEBUG", "1", 1);
    if (role == "after-one-change") {
      ASSERT_TRUE(ChangeOwnGroup());
    }
    ASSERT_TRUE(DropSysAdmin());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(plat::RaiseProcessPriority());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string group = SessionGroup();
    const std::string text = dral_test::ReadFile(logPath);
    const bool reported = text.find("scheduling group cannot be raised") != std::string::npos;
    EXPECT_TRUE(GroupNice(group) == " nice -10\n" || reported) << group << text;
    EXPECT_FALSE(GroupNice(group) == " nice -10\n" && reported) << text;
    EXPECT_TRUE(!reported || elapsed >= std::chrono::milliseconds(100)) << "reported unretried";
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs CAP_SYS_ADMIN to change a group at any time";
  RunChild("after-one-change");
  const pid_t changer = dral_test::SpawnSelf(dral_test::CurrentTestFilter(), "changer");
  ASSERT_GT(changer, 0);
  EXPECT_TRUE(dral_test::WaitUntil([&] { return access(changing.c_str(), F_OK) == 0; },
                                   kChildTimeoutMs));
  RunChild("among-changes");
  dral_test::WriteFile(stop, "");
  EXPECT_EQ(dral_test::WaitChild(changer, kChildTimeoutMs), 0);
}

}  // namespace
