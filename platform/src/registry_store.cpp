#include "registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "plat/text_file.h"
#include "plat/unique_fd.h"

namespace plat::hive {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCurrentUserFile = "current_user.hive";
constexpr const char* kLocalMachineFile = "local_machine.hive";
constexpr const char* kMachineDir = "/etc/dral";
constexpr const char* kAppDir = "dral";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kTempSuffix = ".tmp";
constexpr mode_t kNewFileMode = 0644;

constexpr size_t kMaxReportedLines = 20;

constexpr auto kFirstBackoff = std::chrono::microseconds(20);
constexpr auto kMaxBackoff = std::chrono::microseconds(1000);

// Reports each damaged line on stderr as "<file>:<line>: <what>", once per line and process; at
// most kMaxReportedLines new ones per read, then how many more.
void ReportDamage(const std::string& file, const HiveText& hive, bool cutShort) {
  if (hive.Damaged().empty() && !cutShort) return;
  static std::mutex mutex;  // guards reported and the order of the report lines
  // kept until exit, never freed
  static auto* reported = new std::unordered_set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  size_t printed = 0;
  size_t unlisted = 0;
  // A line is known by its content (and which of equal lines it is), not its number: a write
  // that adds a line above it moves it without making it another line.
  std::unordered_map<size_t, size_t> seen;  // content hash -> equal lines so far in this read
  for (const LineDamage& d : hive.Damaged()) {
    std::string id = file;
    id += '\n';
    id += std::to_string(d.contentHash);
    id += '#';
    id += std::to_string(seen[d.contentHash]++);
    if (reported->count(id) != 0) continue;
    if (printed == kMaxReportedLines) {
      ++unlisted;
      continue;
    }
    reported->insert(std::move(id));
    ++printed;
    std::fprintf(stderr, "%s:%zu: %s\n", file.c_str(), d.lineNo, d.what);
  }
  if (unlisted != 0) {
    std::fprintf(stderr, "%s: %zu more damaged line(s) not listed\n", file.c_str(), unlisted);
  }
  if (cutShort && reported->insert(file + "\nlonger").second) {
    std::fprintf(stderr,
                 "%s: larger than %zu bytes: only the lines before that are read, and "
                 "the file is not written\n",
                 file.c_str(), kMaxHiveBytes);
  }
}

RegStatus FromErrno(int error) {
  switch (error) {
    case 0:
      return RegStatus::Ok;
    case ENOENT:
    case ENOTDIR:
      return RegStatus::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return RegStatus::AccessDenied;
    case EFBIG:
      return RegStatus::TooLarge;
    default:
      return RegStatus::IoError;
  }
}

// flock has no time-out of its own, so try without blocking and back off.
RegStatus LockBounded(int fd, int operation, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = kFirstBackoff;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return RegStatus::Ok;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return FromErrno(errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return RegStatus::Timeout;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kMaxBackoff);
  }
}

std::string RegistryDir(Hive hive) {
  if (const char* dir = std::getenv("DRAL_REGISTRY_DIR"); dir && *dir) return dir;
  if (hive == Hive::LocalMachine) return kMachineDir;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return std::string(config) + "/" + kAppDir;
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    passwd pw{};
    passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result) home = pw.pw_dir;
  }
  return home + "/.config/" + kAppDir;
}

// Reads the open hive file into `hive`. An fd that is not open (the file is missing) reads as an
// empty hive. *cutShort tells that the file is longer than a hive may be; only its lines before
// that size are read then.
RegStatus ReadHive(const UniqueFd& fd, const std::string& file, HiveText* hive, bool* cutShort) {
  *cutShort = false;
  if (!fd) return RegStatus::Ok;
  std::string text;
  if (int error = ReadBounded(fd.Get(), kMaxHiveBytes, &text, cutShort); error != 0) {
    return FromErrno(error);
  }
  if (*cutShort) text.erase(text.rfind('\n') + 1);  // npos + 1: nothing is left
  *hive = HiveText(text);
  ReportDamage(file, *hive, *cutShort);
  return RegStatus::Ok;
}

// Opens the hive file; a missing file is not an error (the descriptor is then not open).
// Anything but a regular file (a FIFO, a device) is refused.
RegStatus OpenHive(const std::string& file, UniqueFd* fd) {
  const int error = OpenRegularFile(file, fd);
  if (error == EISDIR || error == EINVAL) return RegStatus::IoError;
  return FromErrno(error);
}

}  // namespace

RegStatus LoadHive(Hive hive, HiveData* data) {
  const std::string file = HiveFilePath(hive);
  UniqueFd fd;
  {
    // The lock is held only to open the file: the open descriptor keeps the complete file that
    // was current then, whatever a writer renames over it afterwards. Best effort, as the rename
    // makes an unlocked open just as safe.
    UniqueFd lock(open((file + kLockSuffix).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (lock) (void)LockBounded(lock.Get(), LOCK_SH, kReadLockTimeoutMs);
    if (RegStatus s = OpenHive(file, &fd); s != RegStatus::Ok) return s;
  }
  HiveText text;
  bool cutShort = false;
  if (RegStatus s = ReadHive(fd, file, &text, &cutShort); s != RegStatus::Ok) return s;
  *data = text.Data();
  return RegStatus::Ok;
}

RegStatus ModifyHive(Hive hive, const std::function<RegStatus(HiveText&, bool*)>& change) {
  const std::string file = HiveFilePath(hive);
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (ec) return FromErrno(ec.value());
  UniqueFd lock(
      open((file + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, kNewFileMode));
  if (!lock) return FromErrno(errno);
  if (RegStatus s = LockBounded(lock.Get(), LOCK_EX, kLockTimeoutMs); s != RegStatus::Ok) return s;
  HiveText text;
  UniqueFd fd;
  bool cutShort = false;
  if (RegStatus s = OpenHive(file, &fd); s != RegStatus::Ok) return s;
  if (RegStatus s = ReadHive(fd, file, &text, &cutShort); s != RegStatus::Ok) return s;
  // Writing back what was read would drop the rest of the file.
  if (cutShort) return RegStatus::TooLarge;
  bool changed = false;
  if (RegStatus s = change(text, &changed); s != RegStatus::Ok || !changed) return s;
  const std::string out = text.Text();
  if (out.size() > kMaxHiveBytes) return RegStatus::TooLarge;
  return FromErrno(ReplaceFile(file, file + kTempSuffix, out, kNewFileMode));
}

}  // namespace plat::hive

namespace plat {

std::string HiveFilePath(Hive hive) {
  return hive::RegistryDir(hive) + "/" +
         (hive == Hive::CurrentUser ? hive::kCurrentUserFile : hive::kLocalMachineFile);
}

}  // namespace plat
