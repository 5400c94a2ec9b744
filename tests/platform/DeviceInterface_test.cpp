/*
 * Tests the lookup of device interfaces in a class folder under the device directory and the
 * opening of the entries found there. EnumerateDeviceInterfaces turns a class name into the paths
 * of usable entries, taken from the braced folder and from the brace-less one that udev rules
 * make. CreateDeviceFile and OpenDeviceNode turn one path into a handle or descriptor, and report
 * an error code when the entry can't be used. The handle then serves ReadFile, WriteFile,
 * DeviceFilePath and DuplicateDeviceDescriptor until CloseDeviceFile. The device directory is read
 * again from DRAL_DEVICE_DIR at each call, so a test can move it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "device_test_util.h"
#include "plat/device_interface.h"
#include "testsupport/SimWinUsbDevice.h"
#include "testsupport/test_env.h"
#include "testsupport/test_util.h"

namespace {

using plat_test::kUsbClass;
using plat_test::MakeClassFolder;
using plat_test::MakeFifo;

// Each test gets its own environment in env_, with a temporary folder and a device directory of
// its own.
class DeviceInterface : public dral_test::IsolatedTest {};

// Only entries that are a device, or a link to one, are listed: the dangling link, the plain file,
// the folder and the dot entry are left out. The expected order dev-0, dev-a, dev-b is name order,
// not the order in which the entries were made.
TEST_F(DeviceInterface, EnumerationListsDeviceEntriesInNameOrderAndSkipsTheRest) {
  const std::string folder = MakeClassFolder(kUsbClass);
  ASSERT_TRUE(MakeFifo(folder + "/dev-b"));
  dral_test::SimSocketDevice socketDevice(folder + "/dev-a");
  ASSERT_TRUE(socketDevice.Listening());
  ASSERT_TRUE(MakeFifo(env_.TempDir() + "/elsewhere"));
  // The fifo lies outside the class folder, and only this link reaches it: the link is listed
  // because its target is a device node.
  std::filesystem::create_symlink(env_.TempDir() + "/elsewhere", folder + "/dev-0");
  std::filesystem::create_symlink(env_.TempDir() + "/missing", folder + "/dev-dangling");
  std::ofstream(folder + "/dev-file") << "not a device";
  std::filesystem::create_directory(folder + "/dev-dir");
  ASSERT_TRUE(MakeFifo(folder + "/.dev-hidden"));

  // The -1 start value proves that the call itself wrote the 0.
  int error = -1;
  const auto paths = plat::EnumerateDeviceInterfaces(kUsbClass, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(paths,
            (std::vector<std::string>{folder + "/dev-0", folder + "/dev-a", folder + "/dev-b"}));
}

// A missing class folder, and then an empty one, both give an empty list with error 0: having no
// folder is not a failure.
TEST_F(DeviceInterface, MissingOrEmptyFolderIsAnEmptyListWithoutError) {
  int error = -1;
  EXPECT_TRUE(plat::EnumerateDeviceInterfaces(kUsbClass, &error).empty());
  EXPECT_EQ(error, 0);
  MakeClassFolder(kUsbClass);
  error = -1;
  EXPECT_TRUE(plat::EnumerateDeviceInterfaces(kUsbClass, &error).empty());
  EXPECT_EQ(error, 0);
}

TEST_F(DeviceInterface, FolderNameMatchesTheClassWithoutRegardToCase) {
  // A folder name in a letter case other than the class constant's is still found, and it is also
  // the folder that DeviceInterfaceFolder reports.
  const std::string lower = "{b2a7a7fa-ca82-474b-9bdc-9e4f66f07fb1}";
  const std::string folder = MakeClassFolder(lower);
  ASSERT_TRUE(MakeFifo(folder + "/dev0"));
  EXPECT_EQ(plat::EnumerateDeviceInterfaces(kUsbClass), std::vector<std::string>{folder + "/dev0"});
  EXPECT_EQ(plat::DeviceInterfaceFolder(kUsbClass), folder);
}

TEST_F(DeviceInterface, TheClassFolderNamedWithoutBracesAsUdevMakesItIsReadBesideTheBracedOne) {
  // udev replaces braces in a link name: its rules name the folder without them.
  const std::string bare = std::string(kUsbClass).substr(1, std::strlen(kUsbClass) - 2);
  const std::string udevFolder = MakeClassFolder(bare);
  ASSERT_TRUE(MakeFifo(udevFolder + "/ttyACM0"));
  EXPECT_EQ(plat::EnumerateDeviceInterfaces(kUsbClass),
            std::vector<std::string>{udevFolder + "/ttyACM0"});
  EXPECT_EQ(plat::DeviceInterfaceFolder(kUsbClass), udevFolder);

  // Once the braced folder exists too, its entries come before the udev folder's, and
  // DeviceInterfaceFolder names the braced folder.
  const std::string braced = MakeClassFolder(kUsbClass);
  ASSERT_TRUE(MakeFifo(braced + "/adapter0"));
  EXPECT_EQ(plat::EnumerateDeviceInterfaces(kUsbClass),
            (std::vector<std::string>{braced + "/adapter0", udevFolder + "/ttyACM0"}));
  EXPECT_EQ(plat::DeviceInterfaceFolder(kUsbClass), braced);
}

TEST_F(DeviceInterface, AClassFolderThatCannotBeReadHidesNotTheEntriesOfTheOther) {
  const std::string bare = std::string(kUsbClass).substr(1, std::strlen(kUsbClass) - 2);
  const std::string udevFolder = MakeClassFolder(bare);
  ASSERT_TRUE(MakeFifo(udevFolder + "/ttyACM0"));
  const std::string stale = MakeClassFolder(kUsbClass);
  namespace fs = std::filesystem;
  // With no permission bits at all, the braced folder can't be listed by a caller without the
  // override capabilities.
  fs::permissions(stale, fs::perms::none);
  // The folder opens again also when a check fails on the way, so that it can be removed.
  struct Reopen {
    std::string path;
    ~Reopen() {
      std::error_code ignored;
      fs::permissions(path, fs::perms::owner_all, ignored);
    }
  } reopen{stale};
  // On a thread without the rights to pass over permissions, which root has otherwise.
  const auto enumerate = [](int* error) {
    std::vector<std::string> paths;
    // On Linux capabilities belong to each thread, so dropping them on a joined thread leaves the
    // test's main thread with its own rights; the join also makes paths and *error ready before
    // they are returned.
    std::thread([&] {
      ASSERT_EQ(dral_test::DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}), 0);
      paths = plat::EnumerateDeviceInterfaces(kUsbClass, error);
    }).join();
    return paths;
  };
  int error = -1;
  // With one folder readable, its entries come back and the unreadable one costs no error.
  EXPECT_EQ(enumerate(&error), std::vector<std::string>{udevFolder + "/ttyACM0"});
  EXPECT_EQ(error, 0);
  fs::remove_all(udevFolder);
  // With the readable folder gone, nothing can be listed, and the unreadable folder's EACCES is
  // reported.
  EXPECT_TRUE(enumerate(&error).empty());
  EXPECT_EQ(error, EACCES) << "with no folder readable the error is reported";
}

TEST_F(DeviceInterface, DeviceDirectoryIsReadAtEachCall) {
  const std::string other = env_.TempDir() + "/other";
  std::filesystem::create_directories(other + "/" + kUsbClass);
  ASSERT_TRUE(MakeFifo(other + "/" + kUsbClass + "/dev0"));
  // This call runs before the variable is switched: the other folder isn't seen yet, and the one
  // entry after the switch shows that nothing is cached. The variable is set back to
  // env_.DeviceDir() at the end.
  EXPECT_TRUE(plat::EnumerateDeviceInterfaces(kUsbClass).empty());
  setenv("DRAL_DEVICE_DIR", other.c_str(), 1);
  EXPECT_EQ(plat::EnumerateDeviceInterfaces(kUsbClass).size(), 1u);
  setenv("DRAL_DEVICE_DIR", env_.DeviceDir().c_str(), 1);
}

TEST_F(DeviceInterface, OpensSocketsOfBothKindsAndFifos) {
  const std::string folder = MakeClassFolder(kUsbClass);
  dral_test::SimSocketDevice stream(folder + "/stream");
  dral_test::SimSocketDevice packets(folder + "/packets", SOCK_SEQPACKET);
  ASSERT_TRUE(MakeFifo(folder + "/fifo"));

  // The kind tells a stream socket, a sequenced-packet socket and a fifo apart. The fifo is also
  // opened non-blocking and close-on-exec.
  plat::DeviceKind kind{};
  uint32_t error = 0;
  plat::UniqueFd fd(plat::OpenDeviceNode(folder + "/stream", &kind, &error));
  EXPECT_TRUE(fd) << error;
  EXPECT_EQ(kind, plat::DeviceKind::StreamSocket);
  fd = plat::UniqueFd(plat::OpenDeviceNode(folder + "/packets", &kind, &error));
  EXPECT_TRUE(fd) << error;
  EXPECT_EQ(kind, plat::DeviceKind::SeqPacketSocket);
  fd = plat::UniqueFd(plat::OpenDeviceNode(folder + "/fifo", &kind, &error));
  ASSERT_TRUE(fd) << error;
  EXPECT_EQ(kind, plat::DeviceKind::Fifo);
  EXPECT_NE(fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(DeviceInterface, ASocketWhosePathIsLongerThanASocketAddressOpens) {
  // A folder name of 120 characters makes the socket's full path longer than the 108 bytes of
  // sun_path in a Linux sockaddr_un, so opening must get past that limit.
  const std::string folder = MakeClassFolder(kUsbClass) + "/" + std::string(120, 'd');
  std::filesystem::create_directories(folder);
  dral_test::SimSocketDevice device(folder + "/dev0");
  ASSERT_TRUE(device.Listening());
  uint32_t error = 0;
  const plat::DeviceHandle h = plat::CreateDeviceFile(folder + "/dev0", &error);
  EXPECT_NE(h, 0u) << error;
  // Accept shows that the connection really reached the listening socket.
  EXPECT_TRUE(device.Accept(2000));
  plat::CloseDeviceFile(h);
}

// Each kind of unusable entry (missing, plain file, socket with no listener) gives a handle of 0
// and its own error code.
TEST_F(DeviceInterface, OpenReportsWhyAnEntryCannotBeUsed) {
  const std::string folder = MakeClassFolder(kUsbClass);
  uint32_t error = 0;
  EXPECT_EQ(plat::CreateDeviceFile(folder + "/none", &error), 0u);
  EXPECT_EQ(error, plat::kErrorFileNotFound);

  std::ofstream(folder + "/file") << "x";
  EXPECT_EQ(plat::CreateDeviceFile(folder + "/file", &error), 0u);
  EXPECT_EQ(error, plat::kErrorNotSupported);

  // A socket entry whose device is gone: nobody listens any more.
  ASSERT_TRUE(plat_test::MakeStaleSocket(folder + "/stale"));
  EXPECT_EQ(plat::CreateDeviceFile(folder + "/stale", &error), 0u);
  EXPECT_EQ(error, plat::kErrorDeviceNotConnected);
}

TEST_F(DeviceInterface, AFifoOrCharacterDeviceIsNotShared) {
  const std::string folder = MakeClassFolder(kUsbClass);
  ASSERT_TRUE(MakeFifo(folder + "/fifo"));
  uint32_t error = 0;
  // While the first handle is open, a second open of the same fifo fails with a sharing violation;
  // after the close it succeeds with a new handle value.
  const plat::DeviceHandle first = plat::CreateDeviceFile(folder + "/fifo", &error);
  ASSERT_NE(first, 0u) << error;
  EXPECT_EQ(plat::CreateDeviceFile(folder + "/fifo", &error), 0u);
  EXPECT_EQ(error, plat::kErrorSharingViolation);
  ASSERT_TRUE(plat::CloseDeviceFile(first));
  const plat::DeviceHandle second = plat::CreateDeviceFile(folder + "/fifo", &error);
  EXPECT_NE(second, 0u) << error;
  EXPECT_NE(second, first) << "handles are never reused";
  plat::CloseDeviceFile(second);
}

TEST_F(DeviceInterface, ATerminalDeviceIsSwitchedToRawModeWithoutCarrierWhenOpened) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string folder = MakeClassFolder(kUsbClass);
  // The class folder's entry is a link to the slave side of a new pseudo-terminal, so opening it
  // opens a real terminal.
  std::filesystem::create_symlink(ttyname(slave), folder + "/tty0");
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // These checks make sure the changes asserted below come from the open, not from how the
  // terminal started.
  ASSERT_NE(before.c_lflag & (ICANON | ECHO), 0u) << "a new terminal starts cooked";
  ASSERT_EQ(before.c_cflag & CLOCAL, 0u) << "a new terminal starts waiting for carrier";
  uint32_t error = 0;
  const plat::DeviceHandle handle = plat::CreateDeviceFile(folder + "/tty0", &error);
  ASSERT_NE(handle, 0u) << error;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), 0u) << "echo or line editing left on";
  EXPECT_EQ(after.c_iflag & (ICRNL | IXON), 0u) << "input translation left on";
  EXPECT_EQ(after.c_oflag & OPOST, 0u) << "output translation left on";
  // CLOCAL must be set, or a carrier drop hangs the line up; the line rate in CBAUD must stay as
  // it was.
  EXPECT_NE(after.c_cflag & CLOCAL, 0u) << "a carrier drop would hang the device up";
  EXPECT_EQ(after.c_cflag & CBAUD, before.c_cflag & CBAUD) << "the line rate was changed";
  plat::CloseDeviceFile(handle);
  close(slave);
  close(master);
}

TEST_F(DeviceInterface, AClosedHandleIsRefusedEverywhere) {
  const std::string folder = MakeClassFolder(kUsbClass);
  ASSERT_TRUE(MakeFifo(folder + "/fifo"));
  uint32_t error = 0;
  const plat::DeviceHandle h = plat::CreateDeviceFile(folder + "/fifo", &error);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(plat::DeviceFilePath(h), folder + "/fifo");
  ASSERT_TRUE(plat::CloseDeviceFile(h));
  // After the close every call refuses the handle: a second close returns false, the path is
  // empty, and read, write and duplicate report kErrorInvalidHandle.
  EXPECT_FALSE(plat::CloseDeviceFile(h));
  EXPECT_EQ(plat::DeviceFilePath(h), "");
  plat::Overlapped ov;
  char buf[4];
  EXPECT_EQ(plat::ReadFile(h, buf, sizeof buf, ov).Error, plat::kErrorInvalidHandle);
  EXPECT_EQ(plat::WriteFile(h, buf, sizeof buf, ov).Error, plat::kErrorInvalidHandle);
  EXPECT_FALSE(plat::DuplicateDeviceDescriptor(h, &error));
  EXPECT_EQ(error, plat::kErrorInvalidHandle);
}

}  // namespace
