/*
 * Tests the process helpers: the existence check for process ids, module lookup by address, PATH
 * search and program resolution, detached starts, running a program and waiting for it, and the
 * desktop opener. Some tests run this test binary again as a child. GTEST_FILTER limits the child
 * to the current test, and DRAL_TEST_ROLE or dral_test::Role makes it take a different branch that
 * reports back through a file. The ProcessTest fixture puts PATH and the working directory back
 * after each test, because the tests change both.
 */
#include "plat/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/FakeDesktop.h"
#include "testsupport/test_env.h"
#include "testsupport/test_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dral_test::MsSince;
using dral_test::WriteFile;

constexpr uint32_t kStartTimeoutMs = 5000;
// How long the starter polls for the facts file written by the detached program.
constexpr int kFactsTimeoutMs = 20000;
constexpr const char* kDetachedRole = "detached";
// The environment variable that tells the started program where to write its facts.
constexpr const char* kFactsVar = "DRAL_TEST_FACTS_FILE";
// A descriptor number the starting process holds without close-on-exec.
constexpr int kInheritableFd = 200;

// Compares device and inode, so two spellings of one file, or a link and its target, count as the
// same file. If either stat fails, the result is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Keeps PATH, the working directory, GTEST_FILTER and the role as they were.
class ProcessTest : public dral_test::IsolatedTest {
 protected:
  // Captures the working directory and PATH before the test body changes them.
  ProcessTest() : cwd_(fs::current_path()) {
    // An optional, so that an unset PATH is restored as unset rather than as an empty string.
    if (const char* p = std::getenv("PATH")) path_ = p;
  }
  ~ProcessTest() override {
    if (path_) {
      setenv("PATH", path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    // Restores the working directory that tests change with fs::current_path.
    fs::current_path(cwd_);
    // Only a run without a role clears the variables that the detached-start test sets for its
    // child.
    if (dral_test::Role().empty()) {
      unsetenv("GTEST_FILTER");
      unsetenv(kFactsVar);
    }
  }

  // Makes a folder under the test's own temporary directory. It does not fail if the folder
  // already exists.
  fs::path Dir(const std::string& name) {
    const fs::path dir = fs::path(env_.TempDir()) / name;
    fs::create_directories(dir);
    return dir;
  }

 private:
  fs::path cwd_;
  std::optional<std::string> path_;
};

// ---- ids ------------------------------------------------------------------------------------

TEST_F(ProcessTest, ExistsOnlyForLiveProcessesAndNeverForIdsThatNameGroups) {
  EXPECT_EQ(plat::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  // Process 1 exists even where it cannot be signalled, so the check must not treat EPERM as
  // absence.
  EXPECT_TRUE(plat::ProcessExists(plat::CurrentProcessId()));
  EXPECT_TRUE(plat::ProcessExists(1)) << "a process that may not be signalled still exists";
  // 0 is this process group, -1 every process, other negatives a group: none is one process.
  EXPECT_FALSE(plat::ProcessExists(0));
  // As signed 32-bit values, 0xFFFFFFFF is -1 and 0x80000000 is the most negative value; both
  // would name groups, not one process.
  EXPECT_FALSE(plat::ProcessExists(0xFFFFFFFFu));
  EXPECT_FALSE(plat::ProcessExists(0x80000000u));
  // The negated process group id, cast to uint32_t, would name this whole group.
  EXPECT_FALSE(plat::ProcessExists(static_cast<uint32_t>(-static_cast<int32_t>(getpgrp()))));

  pid_t child = -1;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "20";
  char* argv[] = {sleepPath, seconds, nullptr};
  // A real short-lived child, so that existence can be checked before and after its death.
  ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, argv, nullptr), 0);
  EXPECT_TRUE(plat::ProcessExists(static_cast<uint32_t>(child)));
  kill(child, SIGKILL);
  // The test expects WaitChild to report death by a signal as 128 plus the signal, 137 for
  // SIGKILL. Reaping it makes the pid stop existing.
  EXPECT_EQ(dral_test::WaitChild(child, 10000), 128 + SIGKILL);
  EXPECT_FALSE(plat::ProcessExists(static_cast<uint32_t>(child)));
}

// ---- modules --------------------------------------------------------------------------------

TEST_F(ProcessTest, ModulePathNamesTheProgramOrSharedObjectHoldingTheAddress) {
  // A static object lies in the executable's own image, so its module must be the file behind
  // /proc/self/exe.
  static const int inProgram = 0;
  EXPECT_TRUE(SameFile(plat::ModulePath(&inProgram), "/proc/self/exe"))
      << plat::ModulePath(&inProgram);
  // An address inside the C++ runtime's shared object. The check uses find so a version suffix
  // after ".so" still matches.
  const void* inLibrary = reinterpret_cast<const void*>(&std::terminate);
  const std::string library = plat::ModulePath(inLibrary);
  EXPECT_NE(fs::path(library).filename().string().find("libstdc++.so"), std::string::npos)
      << library;

  const int onStack = 0;
  const auto onHeap = std::make_unique<int>(0);
  // Null, stack and heap addresses lie in no loaded module, so each gives an empty path.
  EXPECT_EQ(plat::ModulePath(nullptr), "");
  EXPECT_EQ(plat::ModulePath(&onStack), "");
  EXPECT_EQ(plat::ModulePath(onHeap.get()), "");
}

// ---- PATH -----------------------------------------------------------------------------------

TEST_F(ProcessTest, PathLookupTakesTheFirstExecutableFileInOrder) {
  const fs::path plain = Dir("plain"), folder = Dir("folder"), first = Dir("first"),
                 second = Dir("second"), empty = Dir("empty");
  const auto exec = fs::perms::owner_all;
  // A script without execute bits: it is present on PATH but must be skipped.
  WriteFile(plain / "prog", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  // A directory with every owner bit set must still not count as an executable file.
  fs::create_directory(folder / "prog");  // a directory is searchable, not executable
  fs::permissions(folder / "prog", exec);
  WriteFile(first / "prog", "#!/bin/sh\n", exec);
  WriteFile(second / "prog", "#!/bin/sh\n", exec);
  // A symlink to an executable counts as executable, so its target is checked.
  fs::create_symlink(first / "prog", empty / "link");

  EXPECT_FALSE(plat::IsExecutableFile(plain / "prog"));
  EXPECT_FALSE(plat::IsExecutableFile(folder / "prog"));
  EXPECT_TRUE(plat::IsExecutableFile(first / "prog"));
  EXPECT_TRUE(plat::IsExecutableFile(empty / "link"));
  EXPECT_FALSE(plat::IsExecutableFile(empty / "missing"));

  // The search order is plain, folder, empty, first, second. The first two hold no usable prog, so
  // first wins over second.
  const std::string list = plain.string() + ":" + folder.string() + ":" + empty.string() + ":" +
                           first.string() + ":" + second.string();
  setenv("PATH", list.c_str(), 1);
  EXPECT_EQ(plat::FindProgramOnPath("prog"), (first / "prog").string());
  // The result is the path through the PATH entry, the link itself, not the link's target.
  EXPECT_EQ(plat::FindProgramOnPath("link"), (empty / "link").string());
  EXPECT_EQ(plat::FindProgramOnPath("other"), "");

  // An empty entry, also the first or the last, is the current directory.
  fs::current_path(second);
  setenv("PATH", (":" + plain.string()).c_str(), 1);
  // An empty PATH entry yields the relative "./prog", not an absolute path.
  EXPECT_EQ(plat::FindProgramOnPath("prog"), "./prog");
  setenv("PATH", (plain.string() + ":").c_str(), 1);
  EXPECT_EQ(plat::FindProgramOnPath("prog"), "./prog");
  setenv("PATH", plain.string().c_str(), 1);
  // Without an empty entry the current directory is not searched, and plain's prog is not
  // executable.
  EXPECT_EQ(plat::FindProgramOnPath("prog"), "");

  unsetenv("PATH");
  // With PATH unset, the lookup finds nothing.
  EXPECT_EQ(plat::FindProgramOnPath("prog"), "");
}

TEST_F(ProcessTest, AProgramWithAFolderIsTakenFromHereAndABareNameBesideTheProgramHereOrOnPath) {
  // Made canonical so the expected paths match the absolute paths that ResolveProgramPath returns.
  const fs::path here = fs::canonical(Dir("here")), onPath = fs::canonical(Dir("path"));
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  // Names of this test's own beside the program, so that runs side by side never meet there.
  const std::string tag = "resolve-" + std::to_string(getpid());
  // The order shown below: a name beside the program wins over one here, and one here wins over
  // one on PATH.
  const std::string everywhere = tag + "-all", hereAndOnPath = tag + "-here", onPathOnly = tag;
  const auto perms = fs::perms::owner_read;  // found all the same: its start tells EACCES
  WriteFile(beside / everywhere, "", perms);
  // Removes the file placed beside the test binary even if an assertion ends the test early. The
  // error_code keeps the destructor from throwing.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{beside / everywhere};
  for (const std::string& name : {everywhere, hereAndOnPath}) WriteFile(here / name, "", perms);
  for (const std::string& name : {everywhere, hereAndOnPath, onPathOnly}) {
    WriteFile(onPath / name, "", perms);
  }
  fs::current_path(here);
  setenv("PATH", onPath.c_str(), 1);
  EXPECT_EQ(plat::ResolveProgramPath(everywhere), (beside / everywhere).string());
  EXPECT_EQ(plat::ResolveProgramPath(hereAndOnPath), (here / hereAndOnPath).string());
  EXPECT_EQ(plat::ResolveProgramPath(onPathOnly), (onPath / onPathOnly).string());
  EXPECT_EQ(plat::ResolveProgramPath(tag + "-nowhere"), "");
  // Found through an empty or a relative entry of PATH: absolute all the same.
  const std::string inSubfolder = tag + "-sub";
  fs::create_directory(here / "sub");
  WriteFile(here / "sub" / inSubfolder, "", perms);
  // The empty entry is the working directory, which lacks the file. The relative "sub" is taken
  // from here, and the result is made absolute.
  setenv("PATH", ":sub", 1);
  EXPECT_EQ(plat::ResolveProgramPath(inSubfolder), (here / "sub" / inSubfolder).string());
  // A folder part: from here, also for a file the start will not find.
  EXPECT_EQ(plat::ResolveProgramPath("tools/" + everywhere), (here / "tools" / everywhere).string());
  // An absolute path is returned unchanged, whether or not it exists.
  EXPECT_EQ(plat::ResolveProgramPath("/opt/tool"), "/opt/tool");
  EXPECT_EQ(plat::ResolveProgramPath(""), "");
}

// ---- detached start -------------------------------------------------------------------------

bool IsNullDevice(int fd) {
  // /dev/null is recognised as a character device with the same device number, so any other name
  // for it counts too.
  struct stat st {}, null {};
  return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// In the started program: what it finds about itself, written at once (by rename) for the
// starter to read.
void ReportFacts() {
  // Set by the starter before the start; the role branch never runs without it.
  const char* file = std::getenv(kFactsVar);
  ASSERT_NE(file, nullptr);
  sigset_t blocked;
  // A null new set makes sigprocmask only read the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  const bool stdioNull = IsNullDevice(0) && IsNullDevice(1) && IsNullDevice(2);
  // The descriptor counts as inherited unless fcntl fails with EBADF, so any other failure also
  // counts as inherited.
  const bool inherited = fcntl(kInheritableFd, F_GETFD) != -1 || errno != EBADF;
  // Written to a side file and renamed into place, so the starter's existence poll never reads a
  // half-written line.
  const std::string tmp = std::string(file) + ".tmp";
  {
    std::ofstream out(tmp);
    // The field order here must match the order the starter reads them in.
    out << getpid() << ' ' << getppid() << ' ' << getsid(0) << ' ' << stdioNull << ' '
        << inherited << ' ' << sigismember(&blocked, SIGUSR1) << '\n';
  }
  ASSERT_EQ(rename(tmp.c_str(), file), 0);
}

TEST_F(ProcessTest, StartedProgramLivesOnItsOwnWithNothingOfTheStarter) {
  // In the re-run child, the same test only reports its facts.
  if (dral_test::Role() == kDetachedRole) return ReportFacts();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string facts = (fs::path(env_.TempDir()) / "facts").string();
  // The child inherits the environment: the filter limits it to this test, the role picks the
  // report branch, and the facts variable gives it the file.
  setenv("GTEST_FILTER", dral_test::CurrentTestFilter().c_str(), 1);
  setenv("DRAL_TEST_ROLE", kDetachedRole, 1);
  setenv(kFactsVar, facts.c_str(), 1);

  // What the program must not get: a descriptor without close-on-exec, a blocked signal.
  const int fd = dup2(STDERR_FILENO, kInheritableFd);
  ASSERT_EQ(fd, kInheritableFd);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The mask is changed with pthread_sigmask for this thread, the one that calls the start, and
  // the old mask is kept for restoring.
  pthread_sigmask(SIG_BLOCK, &usr1, &before);

  int error = -1;
  const bool started = plat::StartDetachedProgram(self, kStartTimeoutMs, &error);
  // The mask, the descriptor and the role are undone right after the start, before any assertion
  // could return early with them still in place.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(fd);
  unsetenv("DRAL_TEST_ROLE");
  ASSERT_TRUE(started) << "errno " << error;
  EXPECT_EQ(error, 0);
  // Neither the intermediate process nor the program is left as a child of this one.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const auto start = Clock::now();
  // Polls every 5 ms until the file appears or 20 s pass.
  while (!fs::exists(facts) && MsSince(start) < kFactsTimeoutMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(facts);
  long pid = 0, ppid = 0, sid = 0;
  // Each flag starts at the value the checks reject, so it only passes if the report really set
  // it.
  int stdioNull = 0, inherited = 1, usr1Blocked = 1;
  ASSERT_TRUE(in >> pid >> ppid >> sid >> stdioNull >> inherited >> usr1Blocked)
      << "the program did not report within " << kFactsTimeoutMs << " ms";
  EXPECT_NE(pid, getpid());
  // A parent other than the starter shows the program was handed on and is not the starter's own
  // child.
  EXPECT_NE(ppid, getpid()) << "the program is a child of its starter";
  // Leading its own session means the session id equals the program's pid.
  EXPECT_EQ(sid, pid) << "the program does not lead a session of its own";
  EXPECT_EQ(stdioNull, 1) << "standard input, output or error is not /dev/null";
  EXPECT_EQ(inherited, 0) << "the program got a descriptor of its starter";
  EXPECT_EQ(usr1Blocked, 0) << "the program inherited the starter's blocked signals";
}

TEST_F(ProcessTest, StartReportsWhyAProgramCannotRun) {
  const fs::path dir = Dir("bin");
  // A script without execute bits must fail with EACCES, and so must the directory case below.
  WriteFile(dir / "plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {(dir / "missing").string(), ENOENT},
      {(dir / "plain").string(), EACCES},
      {dir.string(), EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int error = 0;
    const auto start = Clock::now();
    // The start must report the exec failure itself rather than wait out its time-out.
    EXPECT_FALSE(plat::StartDetachedProgram(c.path, kStartTimeoutMs, &error));
    EXPECT_EQ(error, c.error);
    // Under half the 5000 ms limit, which is 2500 ms.
    EXPECT_LT(MsSince(start), kStartTimeoutMs / 2.0) << "a failed exec was taken for a time-out";
  }
  // The failed starts must also reap their intermediate processes.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "an intermediate process was left unreaped";
}

// ---- running a program and waiting for it ---------------------------------------------------

// A tool that runs until the file "go" appears in its working directory (at most about 30 s),
// then writes its arguments and working directory to "out" there.
constexpr const char* kWaitingTool =
    "#!/bin/sh\n"
    "n=0\n"
    "while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
    "printf '%s|%s' \"$*\" \"$(pwd)\" > out.part && mv out.part out\n";

TEST_F(ProcessTest, RunAndWaitReturnsOnlyAfterTheProgramEndedInItsWorkingDirectory) {
  const fs::path dir = Dir("tool");
  WriteFile(dir / "tool", kWaitingTool, fs::perms::owner_all);
  // "go" exists before the start, so the tool ends at once.
  WriteFile(dir / "go", "");
  int error = -1;
  bool ended = false;
  // The arguments are the tool and "/S", with 20 s as the limit and no stop callback. The tool
  // must run in dir, since it looks for "go" and writes "out" relative to its working directory.
  ASSERT_TRUE(plat::RunProgramAndWait({(dir / "tool").string(), "/S"}, dir.string(), 20000, {},
                                      &error, &ended))
      << "errno " << error;
  EXPECT_TRUE(ended);
  // The tool's last step is done when the wait ends.
  EXPECT_EQ(dral_test::ReadFile(dir / "out"), "/S|" + dir.string());
}

TEST_F(ProcessTest, RunAndWaitGivesUpAtItsLimitOrWhenAskedToStop) {
  const fs::path dir = Dir("tool");
  WriteFile(dir / "tool", kWaitingTool, fs::perms::owner_all);
  const std::string tool = (dir / "tool").string();
  int error = -1;
  bool ended = true;
  auto start = Clock::now();
  // Without "go" the tool keeps waiting. The call still returns true, since the program started,
  // but ended stays false once the 300 ms limit passes.
  ASSERT_TRUE(plat::RunProgramAndWait({tool}, dir.string(), 300, {}, &error, &ended));
  EXPECT_FALSE(ended);
  // 290 ms leaves a little slack below the 300 ms limit for clock granularity.
  EXPECT_GE(MsSince(start), 290);
  EXPECT_LT(MsSince(start), 10000) << "the wait outlived its limit";

  int asked = 0;
  ended = true;
  start = Clock::now();
  // The stop callback first answers yes on its third call; asked equal to 3 shows it is polled
  // until it asks to stop, and then no more.
  ASSERT_TRUE(plat::RunProgramAndWait({tool}, dir.string(), 60000, [&] { return ++asked > 2; },
                                      &error, &ended));
  EXPECT_FALSE(ended);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(MsSince(start), 10000) << "the stop was not heard";

  // A missing program fails to start at all, with ENOENT. An empty working directory is accepted
  // here.
  EXPECT_FALSE(plat::RunProgramAndWait({(dir / "missing").string()}, "", 1000, {}, &error, &ended));
  EXPECT_EQ(error, ENOENT);
  // Lets both abandoned tools finish instead of looping for about 30 s more.
  WriteFile(dir / "go", "");  // the two tools end
}

// ---- desktop opener -------------------------------------------------------------------------

TEST_F(ProcessTest, DesktopOpenerGetsThePathAsOneArgumentNeverAsAnOption) {
  const fs::path dir = Dir("desktop");
  // The fake opener in dir records the argument list of each call.
  dral_test::FakeDesktopOpener opener(dir.string());
  // Shell metacharacters in a real path must reach the opener unchanged as one argument.
  const std::string odd = (dir / "my file; rm -rf x $(y)").string();
  int error = -1;
  ASSERT_TRUE(plat::OpenFileWithDesktop(odd, &error)) << "errno " << error;
  // Relative names that begin with '-' or hold ':' arrive prefixed with "./".
  ASSERT_TRUE(plat::OpenFileWithDesktop("-help.pdf", &error)) << "errno " << error;
  ASSERT_TRUE(plat::OpenFileWithDesktop("help:net.pdf", &error)) << "errno " << error;
  ASSERT_TRUE(opener.WaitForCalls(3));
  using Args = std::vector<std::string>;
  // The expected list is in byte order rather than call order: "./-help.pdf", then
  // "./help:net.pdf", then the absolute path.
  EXPECT_EQ(opener.Calls(), (std::vector<Args>{{"./-help.pdf"}, {"./help:net.pdf"}, {odd}}));

  EXPECT_FALSE(plat::IsExistingFile(dir.string()));  // a folder is no file to open
  // An empty path is refused with EINVAL.
  EXPECT_FALSE(plat::OpenFileWithDesktop("", &error));
  EXPECT_EQ(error, EINVAL);
  // With PATH holding only an empty folder, no opener is found, and the call fails with ENOENT.
  setenv("PATH", Dir("empty").c_str(), 1);
  EXPECT_FALSE(plat::OpenFileWithDesktop(odd, &error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
