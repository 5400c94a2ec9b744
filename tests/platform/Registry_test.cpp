/*
 * Tests a registry kept in plain hive files, one file per hive, with the location taken from the
 * environment at each call. The file holds "[key path]" lines followed by "name=type:value"
 * records. Key and value names ignore case and keep their first spelling, and escapes keep every
 * record on one line. A read skips damaged lines and reports each one once on stderr as
 * "file:line: ". A write changes only its own record and keeps every other byte of the file.
 * Writers in several threads and processes must lose no value, and the SerialComm key lists probed
 * serial devices until values are stored under it.
 */
#include "plat/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/test_env.h"
#include "testsupport/test_util.h"

namespace {

using dral_test::ReadFile;
using dral_test::WriteFile;
using plat::Hive;
using plat::RegAccess;
using plat::RegKey;
using plat::RegStatus;
using plat::RegType;

constexpr const char* kAppKey = "\\SOFTWARE\\Trevik\\DRAL";

class Registry : public dral_test::IsolatedTest {
 protected:
  // Status starts as an error so that Create must set Ok. Without a key there is nothing to
  // return, so the test process aborts.
  static RegKey MustCreate(Hive hive, const std::string& path) {
    RegStatus status = RegStatus::IoError;
    std::optional<RegKey> key = RegKey::Create(hive, path, &status);
    EXPECT_EQ(status, RegStatus::Ok) << path;
    if (!key) std::abort();
    return *key;
  }
  static std::string ReadString(const RegKey& key, const std::string& name) {
    // A marker value that shows up in a failed comparison when the read did not set the output.
    std::string value = "<unset>";
    EXPECT_EQ(key.ReadString(name, &value), RegStatus::Ok) << name;
    return value;
  }
};

TEST_F(Registry, StringsAndDwordsRoundTripThroughTheFile) {
  const RegKey key = MustCreate(Hive::CurrentUser, kAppKey);
  std::string allBytes;
  // Every byte value except NUL, which WriteString rejects.
  for (int c = 1; c < 256; ++c) allBytes += static_cast<char>(c);
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"Lines", "one\ntwo\r\nthree\\n literal"},
      {"Utf8", "Grüße, 日本語 ✓"},
      {"Spaces", "  padded  "},
      {"Empty", ""},
      {"AllBytes", allBytes},
      {"odd=name[;#\\\n", "a=b"},
      {"", "the key's default value"},
  };
  for (const auto& [name, value] : strings) EXPECT_EQ(key.WriteString(name, value), RegStatus::Ok);
  // The ends of the range and both sides of the signed boundary must survive the text form.
  const uint32_t dwords[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (uint32_t d : dwords) EXPECT_EQ(key.WriteDword("D" + std::to_string(d), d), RegStatus::Ok);

  for (const auto& [name, value] : strings) EXPECT_EQ(ReadString(key, name), value);
  for (uint32_t d : dwords) {
    uint32_t read = 0xDEADBEEF;
    EXPECT_EQ(key.ReadDword("D" + std::to_string(d), &read), RegStatus::Ok);
    EXPECT_EQ(read, d);
  }
  // An embedded NUL is refused as InvalidArgument.
  EXPECT_EQ(key.WriteString("Nul", std::string("a\0b", 3)), RegStatus::InvalidArgument);
  // What the writer accepts, the reader must not reject as an overlong line.
  EXPECT_EQ(key.WriteString("Huge", std::string(plat::kMaxLineBytes, 'x')), RegStatus::TooLarge);
  const std::string big(plat::kMaxLineBytes - 64, 'x');
  ASSERT_EQ(key.WriteString("Big", big), RegStatus::Ok);
  EXPECT_EQ(ReadString(key, "Big"), big);
  // Deleted so that it is not part of the line count below.
  ASSERT_EQ(key.DeleteValue("Big"), RegStatus::Ok);
  // Every record is one line: escaped newlines never split a value.
  const std::string text = ReadFile(plat::HiveFilePath(Hive::CurrentUser));
  // The expected count holds the 7 string records and 5 dword records at one line each. An
  // unescaped newline in "Lines", "AllBytes" or the odd name would raise it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 2 + 7 + 5);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  const RegKey key = MustCreate(Hive::CurrentUser, "\\Software\\Lab\\");
  // Leading and trailing backslashes are trimmed from the stored path.
  EXPECT_EQ(key.Path(), "Software\\Lab");
  ASSERT_EQ(key.WriteString("DevicePort", "COM3"), RegStatus::Ok);
  ASSERT_EQ(key.WriteString("Second", "x"), RegStatus::Ok);
  // Overwrites DevicePort in place: the spelling and the position of the first write are kept.
  ASSERT_EQ(key.WriteString("DEVICEPORT", "COM4"), RegStatus::Ok);

  const std::optional<RegKey> upper =
      RegKey::Open(Hive::CurrentUser, "SOFTWARE\\LAB", RegAccess::Read);
  ASSERT_TRUE(upper);
  EXPECT_EQ(ReadString(*upper, "deviceport"), "COM4");
  std::vector<std::string> names;
  ASSERT_EQ(upper->ValueNames(&names), RegStatus::Ok);
  EXPECT_EQ(names, (std::vector<std::string>{"DevicePort", "Second"}));
  // A parent key exists implicitly once a key below it was created.
  EXPECT_TRUE(plat::KeyExists(Hive::CurrentUser, "software"));
  EXPECT_NE(ReadFile(plat::HiveFilePath(Hive::CurrentUser)).find("[Software\\Lab]\n"),
            std::string::npos);
}

TEST_F(Registry, KeysValuesAndTypesBehaveAsAStore) {
  // A missing file is an empty hive with only its root.
  EXPECT_TRUE(plat::KeyExists(Hive::CurrentUser, ""));
  RegStatus status = RegStatus::Ok;
  EXPECT_FALSE(RegKey::Open(Hive::CurrentUser, kAppKey, RegAccess::Read, &status));
  EXPECT_EQ(status, RegStatus::NotFound);
  // In C++ this is "a\\b", a path with an empty component between the two backslashes.
  EXPECT_FALSE(RegKey::Create(Hive::CurrentUser, "a\\\\b", &status));
  EXPECT_EQ(status, RegStatus::InvalidArgument);
  // A path whose key line the reader would skip as overlong.
  std::string deep = "k";
  while (deep.size() <= plat::kMaxLineBytes) deep += "\\" + std::string(200, 'k');
  EXPECT_FALSE(RegKey::Create(Hive::CurrentUser, deep, &status));
  EXPECT_EQ(status, RegStatus::InvalidArgument);

  const RegKey key = MustCreate(Hive::CurrentUser, kAppKey);
  EXPECT_TRUE(plat::KeyExists(Hive::CurrentUser, "SOFTWARE\\Trevik"));
  ASSERT_EQ(key.WriteString("Text", "t"), RegStatus::Ok);
  ASSERT_EQ(key.WriteDword("Number", 7), RegStatus::Ok);
  EXPECT_EQ(key.ValueType("text"), RegType::String);
  EXPECT_EQ(key.ValueType("number"), RegType::Dword);
  EXPECT_EQ(key.ValueType("absent"), std::nullopt);
  std::string s = "kept";
  uint32_t d = 42;
  // A read of the other type fails as WrongType and leaves the output untouched, as does a read of
  // a missing name.
  EXPECT_EQ(key.ReadString("Number", &s), RegStatus::WrongType);
  EXPECT_EQ(key.ReadDword("Text", &d), RegStatus::WrongType);
  EXPECT_EQ(key.ReadDword("absent", &d), RegStatus::NotFound);
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(d, 42u);

  // Replacing with the other type keeps the value's place; deleting removes it.
  ASSERT_EQ(key.WriteDword("Text", 1), RegStatus::Ok);
  EXPECT_EQ(key.ValueType("Text"), RegType::Dword);
  EXPECT_EQ(key.DeleteValue("NUMBER"), RegStatus::Ok);
  EXPECT_EQ(key.DeleteValue("Number"), RegStatus::NotFound);
  std::vector<std::string> names;
  ASSERT_EQ(key.ValueNames(&names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>{"Text"});

  // A key opened for reading refuses writes and deletes as AccessDenied but can still read types.
  const std::optional<RegKey> readOnly = RegKey::Open(Hive::CurrentUser, kAppKey, RegAccess::Read);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->WriteString("Text", "x"), RegStatus::AccessDenied);
  EXPECT_EQ(readOnly->DeleteValue("Text"), RegStatus::AccessDenied);
  EXPECT_EQ(readOnly->ValueType("Text"), RegType::Dword);
}

TEST_F(Registry, HivesNeverMix) {
  const RegKey user = MustCreate(Hive::CurrentUser, kAppKey);
  const RegKey machine = MustCreate(Hive::LocalMachine, kAppKey);
  ASSERT_EQ(user.WriteString("NetworkHelp", "user"), RegStatus::Ok);
  ASSERT_EQ(machine.WriteString("NetworkHelp", "machine"), RegStatus::Ok);
  ASSERT_EQ(machine.WriteDword("Visible", 1), RegStatus::Ok);
  EXPECT_EQ(ReadString(user, "NetworkHelp"), "user");
  EXPECT_EQ(ReadString(machine, "NetworkHelp"), "machine");
  EXPECT_EQ(user.ValueType("Visible"), std::nullopt);
  EXPECT_EQ(user.DeleteValue("NetworkHelp"), RegStatus::Ok);
  EXPECT_EQ(ReadString(machine, "NetworkHelp"), "machine");
  // Each hive has its own file, so writes and deletes in one never show in the other.
  EXPECT_NE(plat::HiveFilePath(Hive::CurrentUser), plat::HiveFilePath(Hive::LocalMachine));
}

TEST_F(Registry, HiveLocationFollowsTheEnvironmentAtEveryCall) {
  const RegKey key = MustCreate(Hive::CurrentUser, kAppKey);
  ASSERT_EQ(key.WriteString("Where", "first"), RegStatus::Ok);
  // The hive file lies directly under the test's registry directory.
  EXPECT_EQ(plat::HiveFilePath(Hive::CurrentUser).rfind(env_.RegistryDir() + "/", 0), 0u);

  const std::string other = env_.TempDir() + "/other";
  setenv("DRAL_REGISTRY_DIR", other.c_str(), 1);
  // The same key object now resolves to a file under the other folder, where neither the key nor
  // its value exists.
  EXPECT_FALSE(plat::KeyExists(Hive::CurrentUser, kAppKey));
  EXPECT_EQ(key.ValueType("Where"), std::nullopt);
  // The write succeeds in the other file even though the key was absent there.
  ASSERT_EQ(key.WriteString("Where", "second"), RegStatus::Ok);
  setenv("DRAL_REGISTRY_DIR", env_.RegistryDir().c_str(), 1);
  // Switching back finds the first file unchanged by the write made elsewhere.
  EXPECT_EQ(ReadString(key, "Where"), "first");

  // Without DRAL_REGISTRY_DIR: the XDG location, else the home directory, and /etc for HKLM.
  auto saved = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  };
  const std::optional<std::string> home = saved("HOME");
  const std::optional<std::string> xdg = saved("XDG_CONFIG_HOME");
  unsetenv("DRAL_REGISTRY_DIR");
  // XDG_CONFIG_HOME takes precedence: <xdg>/dral/current_user.hive.
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(plat::HiveFilePath(Hive::CurrentUser), "/xdg/dral/current_user.hive");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(plat::HiveFilePath(Hive::CurrentUser), "/home/u/.config/dral/current_user.hive");
  EXPECT_EQ(plat::HiveFilePath(Hive::LocalMachine), "/etc/dral/local_machine.hive");
  // Only EXPECT checks come before this point, so the environment is always restored for the later
  // tests.
  restore("HOME", home);
  restore("XDG_CONFIG_HOME", xdg);
  setenv("DRAL_REGISTRY_DIR", env_.RegistryDir().c_str(), 1);
}

TEST_F(Registry, DamagedLinesAreSkippedReportedOnceByLineAndKeptByWrites) {
  const std::string file = plat::HiveFilePath(Hive::CurrentUser);
  // The numbers in the trailing comments are the line numbers within the file, the ones the
  // reports must name.
  const std::string head =
      "Orphan=string:before any key\n"          // 1
      "[SOFTWARE\\Trevik\\DRAL]\n"              // 2
      "Good1=string:one\n"                      // 3
      "Junk\x01\x02=string:\xff\xfe\n" +        // 4
      std::string("Bin\0ary=string:x\n", 17) +  // 5
      "BadEscape=string:a\\qb\n"                // 6
      "BadType=dwrod:00\n"                      // 7
      "TooWide=dword:123456789\n"               // 8
      "NoEquals\n"                              // 9
      "Long=string:" +
      std::string(plat::kMaxLineBytes, 'x') +
      "\n"                 // 10
      "Good2=dword:2A\n";  // 11
  // The comment line is not damage and is never reported.
  const std::string tail =
      "; the next key line lost its bracket\n"  // 12
      "[Missing\\Bracket\n"                     // 13
      "Lost=string:under a damaged key\n"       // 14
      "[Other]\n"                               // 15
      "Good3=string:three\n";                   // 16
  WriteFile(file, head + tail);

  // Captures every report made across all the reads and writes that follow.
  testing::internal::CaptureStderr();
  const std::optional<RegKey> key = RegKey::Open(Hive::CurrentUser, kAppKey, RegAccess::ReadWrite);
  ASSERT_TRUE(key);
  EXPECT_EQ(ReadString(*key, "Good1"), "one");
  uint32_t d = 0;
  EXPECT_EQ(key->ReadDword("Good2", &d), RegStatus::Ok);
  EXPECT_EQ(d, 0x2Au);
  std::vector<std::string> names;
  EXPECT_EQ(key->ValueNames(&names), RegStatus::Ok);
  // Only the two intact records of the key remain: orphan, junk, bad-escape, wrong-type, too-wide
  // and overlong lines are all skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"Good1", "Good2"}));
  const std::optional<RegKey> other = RegKey::Open(Hive::CurrentUser, "Other", RegAccess::Read);
  ASSERT_TRUE(other);
  EXPECT_EQ(ReadString(*other, "Good3"), "three");
  EXPECT_FALSE(plat::KeyExists(Hive::CurrentUser, "Missing"));
  // "Lost" follows the damaged key line, and it shows up neither in the root key nor, as the list
  // above shows, in the key before it.
  EXPECT_EQ(RegKey::Open(Hive::CurrentUser, "", RegAccess::Read)->ValueType("Lost"), std::nullopt);

  // A write adds its line after the last value of the key and changes no other byte.
  // (EXPECT_TRUE: a failure would print the megabyte line.)
  ASSERT_EQ(key->WriteString("Good4", "four"), RegStatus::Ok);
  // Good4 goes right after Good2, the key's last valid record, with every damaged line kept as it
  // was.
  std::string expected = head + "Good4=string:four\n" + tail;
  EXPECT_TRUE(ReadFile(file) == expected);
  ASSERT_EQ(key->WriteString("good1", "uno"), RegStatus::Ok);  // in place, its spelling kept
  // "Good1=string:one" is 16 characters long, so only the value part changes.
  expected.replace(expected.find("Good1=string:one"), 16, "Good1=string:uno");
  EXPECT_TRUE(ReadFile(file) == expected);

  // Each damaged line once, with its file and number, however often the file was read.
  const std::string err = testing::internal::GetCapturedStderr();
  // Each damaged line is reported exactly once, even though the file was read many times. The
  // comment line and the lines after the damaged key line are not in the list.
  for (int line : {1, 4, 5, 6, 7, 8, 9, 10, 13}) {
    const std::string at = file + ":" + std::to_string(line) + ": ";
    const size_t first = err.find(at);
    EXPECT_NE(first, std::string::npos) << at << "\n" << err;
    EXPECT_EQ(err.find(at, first + 1), std::string::npos) << at << "\n" << err;
  }
  // Nine reports, one line each, matching the nine damaged lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 9) << err;
  EXPECT_NE(err.find(":7: value not read: unknown type"), std::string::npos) << err;
  EXPECT_NE(err.find(":13: key line without its closing ]"), std::string::npos) << err;

  // Pure binary junk: nothing to read, no crash, and the report names the file.
  std::string junk;
  // 4096 generated bytes that form no valid line.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
  WriteFile(plat::HiveFilePath(Hive::LocalMachine), junk);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(plat::KeyExists(Hive::LocalMachine, "SOFTWARE"));
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find(plat::HiveFilePath(Hive::LocalMachine) + ":"),
      std::string::npos);
}

TEST_F(Registry, AHandWrittenFileKeepsItsFormAndItsLastLineCounts) {
  // A byte order mark, "\r\n" endings, comments, blanks around lines and names, and a last line
  // without its "\n", as an editor or a person may leave them.
  const std::string file = plat::HiveFilePath(Hive::CurrentUser);
  // A byte order mark, CRLF endings, comments, indentation, a trailing blank on the key line and a
  // final line without a newline.
  WriteFile(file,
            "\xEF\xBB\xBF; my settings\r\n"
            "[SOFTWARE\\Trevik\\DRAL] \r\n"
            "AutoPortScan=dword:0\r\n"
            "Unknown=string:kept\r\n"
            "  # the port to try first\r\n"
            "\tDevicePort =string:/dev/ttyUSB0\r\n"
            "  [Lab]\r\n"
            "Port=string:lab");
  testing::internal::CaptureStderr();
  const RegKey key = MustCreate(Hive::CurrentUser, kAppKey);
  const RegKey lab = MustCreate(Hive::CurrentUser, "Lab");
  EXPECT_EQ(ReadString(key, "DevicePort"), "/dev/ttyUSB0");
  // Port follows the indented "[Lab]" line, so it belongs to Lab.
  EXPECT_EQ(key.ValueType("Port"), std::nullopt);  // Lab's, not the section's above
  EXPECT_EQ(ReadString(lab, "Port"), "lab");
  ASSERT_EQ(key.WriteString("PreviousPort", "/dev/ttyUSB1"), RegStatus::Ok);
  ASSERT_EQ(key.WriteDword("AutoPortScan", 1), RegStatus::Ok);
  ASSERT_EQ(key.WriteString("deviceport", "/dev/ttyUSB2"), RegStatus::Ok);  // its form kept
  ASSERT_EQ(key.DeleteValue("Unknown"), RegStatus::Ok);
  ASSERT_EQ(lab.WriteDword("Count", 2), RegStatus::Ok);
  // Blanks a program writes at the ends of a name or a string survive the trimming.
  ASSERT_EQ(MustCreate(Hive::CurrentUser, "New").WriteString(" Pad ", "x "), RegStatus::Ok);
  // A hand-written file like this one has no damaged line, so nothing is reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The mark, the comments and the blanks are all kept. The rewritten dword becomes 8 hex digits,
  // the deleted record's line disappears, and each new record goes after the last value of its
  // key. The last line gains the file's "\r\n", and a new key follows a blank line. The blanks at
  // the ends of the name are escaped as \x20, while the value's trailing blank is written as is.
  EXPECT_EQ(ReadFile(file),
            "\xEF\xBB\xBF; my settings\r\n"
            "[SOFTWARE\\Trevik\\DRAL] \r\n"
            "AutoPortScan=dword:00000001\r\n"
            "  # the port to try first\r\n"
            "\tDevicePort =string:/dev/ttyUSB2\r\n"
            "PreviousPort=string:/dev/ttyUSB1\r\n"
            "  [Lab]\r\n"
            "Port=string:lab\r\n"
            "Count=dword:00000002\r\n"
            "\r\n"
            "[New]\r\n"
            "\\x20Pad\\x20=string:x \r\n");
  EXPECT_EQ(ReadString(key, "DevicePort"), "/dev/ttyUSB2");
  EXPECT_EQ(ReadString(key, "PreviousPort"), "/dev/ttyUSB1");
  EXPECT_EQ(ReadString(MustCreate(Hive::CurrentUser, "New"), " Pad "), "x ");

  // A lone line without its "\n" gives its '\r' to the lines that follow.
  WriteFile(file, "[A]\r");
  ASSERT_EQ(MustCreate(Hive::CurrentUser, "A").WriteDword("X", 1), RegStatus::Ok);
  EXPECT_EQ(ReadFile(file), "[A]\r\nX=dword:00000001\r\n");
}

// Several processes with several threads each write their own values many times while a reader
// watches: no value may be lost, and the file must parse at every moment.
constexpr int kWriterProcesses = 3;
// Each thread writes kWritesPerThread distinct string names plus one "last" dword that it updates
// on each pass.
constexpr int kWriterThreads = 2;
constexpr int kWritesPerThread = 10;
constexpr const char* kWriterRole = "writer";
// How long the parent waits for each writer process.
constexpr int kChildTimeoutMs = 25000;

// Each thread opens its own key. A missing key or any status other than Ok counts as a failure in
// a counter shared by all threads.
void RunWriters(const std::string& process) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::optional<RegKey> key = RegKey::Create(Hive::CurrentUser, kAppKey);
      if (!key) {
        ++failures;
        return;
      }
      const std::string prefix = process + "t" + std::to_string(t);
      for (int i = 0; i < kWritesPerThread; ++i) {
        if (key->WriteString(prefix + "n" + std::to_string(i), prefix) != RegStatus::Ok) ++failures;
        if (key->WriteDword(prefix + "last", static_cast<uint32_t>(i)) != RegStatus::Ok) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(Registry, AHiveThatIsNoRegularFileIsRefusedWithoutBlocking) {
  const std::string file = plat::HiveFilePath(Hive::CurrentUser);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // A FIFO in place of the hive file; opening it for reading would block while no writer exists.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);  // nobody ever opens its other end
  // The FIFO is refused without blocking; a read treats the hive as empty, so the key is not
  // found.
  EXPECT_FALSE(RegKey::Open(Hive::CurrentUser, kAppKey, RegAccess::Read));  // reads as empty
  RegStatus status = RegStatus::Ok;
  EXPECT_FALSE(RegKey::Create(Hive::CurrentUser, kAppKey, &status));
  // Creating the key needs a write to the file, which fails as IoError.
  EXPECT_EQ(status, RegStatus::IoError);
  // The other hive is untouched by it.
  MustCreate(Hive::LocalMachine, kAppKey);
}

TEST_F(Registry, ConcurrentWritersLoseNoValue) {
  const std::string role = dral_test::Role();
  // Children run with roles writer0, writer1 and so on, and go straight to writing.
  if (role.rfind(kWriterRole, 0) == 0) {
    RunWriters(role);
    return;
  }
  testing::internal::CaptureStderr();
  std::vector<pid_t> children;
  for (int p = 0; p < kWriterProcesses; ++p) {
    // Re-runs this test binary limited to this test, with a distinct writer role for each child.
    children.push_back(
        dral_test::SpawnSelf(dral_test::CurrentTestFilter(), kWriterRole + std::to_string(p)));
    ASSERT_GT(children.back(), 0);
  }
  // The reader looks at the file itself, without the lock, as a reader that cannot get the lock
  // would: it must always be complete, and as values are only added, it never gets shorter.
  const std::string file = plat::HiveFilePath(Hive::CurrentUser);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> shrank{0};
  // Any non-empty read that does not end in '\n' counts as torn, and any drop in the line count as
  // shrinking.
  std::thread reader([&] {
    size_t lastLines = 0;
    while (!done.load()) {
      const std::string text = ReadFile(file);
      const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      if (!text.empty() && text.back() != '\n') ++torn;
      if (lines < lastLines) ++shrank;
      lastLines = lines;
    }
  });
  // The parent writes too, under the name "parent", while the children and the reader run.
  RunWriters("parent");
  for (pid_t child : children) EXPECT_EQ(dral_test::WaitChild(child, kChildTimeoutMs), 0);
  done = true;
  reader.join();
  // No damaged line was ever reported for the hive during the run.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find(file + ":"), std::string::npos);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(shrank.load(), 0);

  const RegKey key = MustCreate(Hive::CurrentUser, kAppKey);
  std::vector<std::string> processes = {"parent"};
  for (int p = 0; p < kWriterProcesses; ++p) processes.push_back(kWriterRole + std::to_string(p));
  std::vector<std::string> names;
  ASSERT_EQ(key.ValueNames(&names), RegStatus::Ok);
  // 4 processes times 2 threads times 11 names each is 88.
  EXPECT_EQ(names.size(), processes.size() * kWriterThreads * (kWritesPerThread + 1));
  for (const std::string& process : processes) {
    for (int t = 0; t < kWriterThreads; ++t) {
      const std::string prefix = process + "t" + std::to_string(t);
      for (int i = 0; i < kWritesPerThread; ++i) {
        EXPECT_EQ(ReadString(key, prefix + "n" + std::to_string(i)), prefix);
      }
      uint32_t last = 0;
      EXPECT_EQ(key.ReadDword(prefix + "last", &last), RegStatus::Ok);
      // The last update of each thread, i = 9, is the value that remains.
      EXPECT_EQ(last, static_cast<uint32_t>(kWritesPerThread - 1));
    }
  }
}

TEST_F(Registry, SerialCommListsStoredValuesInsteadOfTheDevices) {
  const std::string path = std::string(plat::kSerialCommKey);
  // The SerialComm key is only provided in the LocalMachine hive.
  EXPECT_FALSE(plat::KeyExists(Hive::CurrentUser, path));
  // Opening succeeds with nothing stored, because the value names come from probing the devices.
  const std::optional<RegKey> probed = RegKey::Open(Hive::LocalMachine, path, RegAccess::Read);
  ASSERT_TRUE(probed);
  std::vector<std::string> names;
  ASSERT_EQ(probed->ValueNames(&names), RegStatus::Ok);
  std::vector<std::string> devices;
  for (const plat::SerialDeviceName& d : plat::ProbeSerialDevices()) devices.push_back(d.name);
  EXPECT_EQ(names, devices);

  // The same key in another spelling, with a leading backslash and in lower case.
  const RegKey stored = MustCreate(Hive::LocalMachine, "\\hardware\\devicemap\\serialcomm");
  ASSERT_EQ(stored.WriteString("\\Device\\Serial2", "COM3"), RegStatus::Ok);
  ASSERT_EQ(stored.WriteString("\\Device\\Serial0", "COM1"), RegStatus::Ok);
  ASSERT_EQ(probed->ValueNames(&names), RegStatus::Ok);
  // Once values are stored, they replace the probed list, in the order they were written.
  EXPECT_EQ(names, (std::vector<std::string>{"\\Device\\Serial2", "\\Device\\Serial0"}));
  EXPECT_EQ(ReadString(*probed, "\\device\\serial0"), "COM1");
}

TEST_F(Registry, ProbeListsUsbAcmAndRealUartsOnceInNumericOrder) {
  namespace fs = std::filesystem;
  // Fake /dev and /sys trees, so the probe sees only the names made here.
  const fs::path dev = env_.TempDir() + "/dev";
  const fs::path sys = env_.TempDir() + "/sys";
  fs::create_directories(dev / "serial/by-id");
  for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyXRUSB0",
                           "ttyUSBx", "tty0", "console"}) {
    WriteFile((dev / name).string(), "");
  }
  fs::create_symlink("../../ttyUSB2", dev / "serial/by-id/usb-Adapter_A-if00");
  fs::create_symlink("../../ttyXRUSB0", dev / "serial/by-id/usb-Adapter_B-if00");
  fs::create_directories(sys / "ttyS0");
  fs::create_directories(sys / "ttyS1");
  WriteFile((sys / "ttyS0/type").string(), "4\n");  // a 16550A
  // The existing comment's reading of the type values is taken as given. Only ttyS0's non-zero
  // type survives as a port.
  WriteFile((sys / "ttyS1/type").string(), "0\n");  // no UART behind the node
  // ttyS2 has no type in sys and is no tty, so it is no port either.

  std::vector<std::string> names;
  for (const plat::SerialDeviceName& d : plat::ProbeSerialDevices(dev.string(), sys.string())) {
    names.push_back(d.name);
    // Each device's path is the dev folder joined with its name.
    EXPECT_EQ(d.path, (dev / d.name).string());
  }
  // ttyUSBx, tty0 and console are left out, as are ttyS1 (type 0) and ttyS2 (no type entry).
  // ttyUSB2 sorts before ttyUSB10, so numbers compare as numbers, and it is listed once although a
  // serial/by-id link also points at it.
  EXPECT_EQ(names,
            (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyUSB2", "ttyUSB10", "ttyXRUSB0"}));
}

}  // namespace
