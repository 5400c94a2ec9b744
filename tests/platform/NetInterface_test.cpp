// The host's interface list and the address add, inside a network namespace of the test's own
// (the machine's interfaces are never touched; without namespaces the tests are skipped).
#include "plat/net_interface.h"

#include <net/if.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plat/tcp_socket.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/test_env.h"
#include "testsupport/test_util.h"

namespace {

namespace fs = std::filesystem;
using dral_test::AddAddress;
using dral_test::AddressesOf;
using dral_test::AddVethPair;
using dral_test::SetInterfaceAlias;

// An alias with a slash and spaces, so the test shows that Description carries the alias byte for
// byte.
constexpr const char* kAlias = "USB Ethernet/RNDIS Gadget";

class NetInterfaceTest : public dral_test::IsolatedTest {};

// A veth pair gives two interfaces. Only usb9 gets an alias, two addresses and the up state, so
// each field of the list can be checked against a peer that has none of them.
TEST_F(NetInterfaceTest, TheListLeavesLoopbackOutAndGivesAliasStateAndFirstAddressInIndexOrder) {
  // The body runs inside the test's own network namespace, so the only other interface there is
  // its loopback.
  EXPECT_RAN_IN_NAMESPACE([] {
    ASSERT_EQ(AddVethPair("usb9", "peer9", -1), 0);
    ASSERT_EQ(SetInterfaceAlias("usb9", kAlias), 0);
    ASSERT_EQ(AddAddress("usb9", "192.168.11.21", 24), 0);
    // A second address on the same interface; the list must still report the one added first.
    ASSERT_EQ(AddAddress("usb9", "10.7.0.1", 8), 0);
    ASSERT_EQ(plat::SetInterfaceUp(if_nametoindex("usb9")), 0);
    std::vector<plat::NetInterface> list;
    // Preset to -1 so that the later check for 0 shows ListNetInterfaces really wrote the error.
    int error = -1;
    ASSERT_TRUE(plat::ListNetInterfaces(&list, &error));
    EXPECT_EQ(error, 0);
    // Exactly two entries: the veth pair, with the namespace's loopback left out.
    ASSERT_EQ(list.size(), 2u) << "the loopback interface is listed, or one is missing";
    // Entries come in ascending kernel index order.
    EXPECT_LT(list[0].Index, list[1].Index);
    for (const plat::NetInterface& entry : list) {
      SCOPED_TRACE(entry.Name);
      // Index is the kernel's interface index, as if_nametoindex gives it for the same name.
      EXPECT_EQ(entry.Index, if_nametoindex(entry.Name.c_str()));
      if (entry.Name == "usb9") {
        EXPECT_EQ(entry.Description, kAlias);
        EXPECT_EQ(entry.Address, "192.168.11.21");
        // The /24 prefix given to AddAddress becomes the dotted mask 255.255.255.0.
        EXPECT_EQ(entry.Mask, "255.255.255.0");
        EXPECT_TRUE(entry.Up);
      } else {
        EXPECT_EQ(entry.Name, "peer9");
        EXPECT_EQ(entry.Description, "peer9");  // no alias: the name
        EXPECT_EQ(entry.Address, "0.0.0.0");
        EXPECT_EQ(entry.Mask, "0.0.0.0");
        EXPECT_FALSE(entry.Up);
      }
    }
  });
}

// In the test's sysfs tree: interface `name` belongs to `device` (a folder under devices/),
// whose driver is `driver` ("" for none).
void SysfsInterface(const fs::path& sysfs, const std::string& name, const std::string& device,
                    const std::string& driver) {
  // The device folder is made first, because the class/net/<name>/device link must point at an
  // existing directory.
  const fs::path dir = sysfs / "devices" / device;
  fs::create_directories(dir);
  fs::create_directories(sysfs / "class" / "net" / name);
  fs::create_directory_symlink(dir, sysfs / "class" / "net" / name / "device");
  // With no driver, no driver link is made, so a description for this interface must come from
  // something else.
  if (driver.empty()) return;
  fs::create_directories(sysfs / "bus" / "usb" / "drivers" / driver);
  // Links devices/<device>/driver to a folder under bus/usb/drivers, so the driver name is the
  // link target's last component.
  fs::create_directory_symlink(sysfs / "bus" / "usb" / "drivers" / driver, dir / "driver");
}

TEST_F(NetInterfaceTest, TheDescriptionIsTheAliasElseTheUsbProductElseTheDriverElseTheName) {
  // usb7 and usb8 are interfaces of one USB device (with its product string), usb6 belongs to
  // another USB device itself (whose parent is the root hub), usb9 is one of a PCI card (no
  // product string); peer9 and peer6 have no device at all.
  const fs::path sysfs = env_.SysfsDir();
  // One sysfs USB device: its folder under devices/, and the idVendor and product files written
  // into it.
  struct UsbDevice {
    std::string folder, vendor, product;
  };
  // A root hub with two child devices, 1-1 and 1-2. Each file ends in "\n" as sysfs files do, and
  // the expected descriptions lack it, so the newline must be stripped.
  for (const UsbDevice& d : {UsbDevice{"usb1", "1d6b", "xHCI Host Controller"},
                             UsbDevice{"usb1/1-1", "14ec", "DLA Adapter"},
                             UsbDevice{"usb1/1-2", "14ec", "DLA Direct"}}) {
    fs::create_directories(sysfs / "devices" / d.folder);
    dral_test::WriteFile((sysfs / "devices" / d.folder / "idVendor").string(), d.vendor + "\n");
    dral_test::WriteFile((sysfs / "devices" / d.folder / "product").string(), d.product + "\n");
  }
  // usb7 and usb8 are interface folders below device 1-1, so their product string comes from the
  // parent device folder and not their own.
  SysfsInterface(sysfs, "usb7", "usb1/1-1/1-1:1.0", "rndis_host");
  SysfsInterface(sysfs, "usb8", "usb1/1-1/1-1:1.1", "cdc_ether");
  // usb6 hangs off device 1-2 itself, with no driver link; its description is that device's own
  // product.
  SysfsInterface(sysfs, "usb6", "usb1/1-2", "");
  // A PCI device folder has no product file, so only its driver link is left to name usb9.
  SysfsInterface(sysfs, "usb9", "pci0000:00/0000:00:1f.6", "e1000e");
  // The sysfs tree is built outside the namespace. Only the interfaces with these names are
  // created inside it.
  EXPECT_RAN_IN_NAMESPACE([] {
    ASSERT_EQ(AddVethPair("usb7", "usb8", -1), 0);
    ASSERT_EQ(AddVethPair("usb6", "peer6", -1), 0);
    ASSERT_EQ(AddVethPair("usb9", "peer9", -1), 0);
    // usb7 has both a product and an alias; the alias must win.
    ASSERT_EQ(SetInterfaceAlias("usb7", kAlias), 0);
    std::vector<plat::NetInterface> list;
    int error = -1;
    ASSERT_TRUE(plat::ListNetInterfaces(&list, &error));
    std::map<std::string, std::string> descriptions;
    for (const plat::NetInterface& entry : list) descriptions[entry.Name] = entry.Description;
    // Comparing the whole map also proves that no loopback or other interface is listed.
    EXPECT_EQ(descriptions, (std::map<std::string, std::string>{{"usb7", kAlias},
                                                                {"usb8", "DLA Adapter"},
                                                                {"usb6", "DLA Direct"},
                                                                {"usb9", "e1000e"},
                                                                {"peer6", "peer6"},
                                                                {"peer9", "peer9"}}));
  });
}

TEST_F(NetInterfaceTest, AnAddressIsAddedOnceThenAlreadyPresentAndWithoutTheRightsDenied) {
  // Bringing the interface up as well.
  EXPECT_RAN_IN_NAMESPACE([] {
    ASSERT_EQ(AddVethPair("usb9", "peer9", -1), 0);
    // The kernel index of usb9, taken once and reused for every call below, including the one made
    // to point at no interface.
    const uint32_t index = if_nametoindex("usb9");
    const uint32_t address = plat::ParseIPv4("192.168.11.21");
    const uint32_t mask = plat::ParseIPv4("255.255.255.0");
    int error = -1;
    // A first add of a new address on an existing interface reports kAddressAdded and clears error
    // to 0.
    EXPECT_EQ(plat::AddInterfaceAddress(index, address, mask, &error), plat::kAddressAdded);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(AddressesOf("usb9"), std::vector<std::string>{"192.168.11.21"});
    EXPECT_EQ(dral_test::BroadcastOf("usb9", "192.168.11.21"), "192.168.11.255");
    // Adding the same address and mask again is told apart from a failure as
    // kAddressAlreadyExists.
    EXPECT_EQ(plat::AddInterfaceAddress(index, address, mask, &error),
              plat::kAddressAlreadyExists);
    // index + 100 names no interface in this fresh namespace, so the add fails with ENODEV.
    EXPECT_EQ(plat::AddInterfaceAddress(index + 100, address, mask, &error),
              plat::kAddressFailed);
    EXPECT_EQ(error, ENODEV);
    // Without the network admin capability, a new address is refused as kAddressAccessDenied with
    // EPERM.
    ASSERT_EQ(dral_test::DropNetAdmin(), 0);
    EXPECT_EQ(plat::AddInterfaceAddress(index, plat::ParseIPv4("10.7.0.1"), mask, &error),
              plat::kAddressAccessDenied);
    EXPECT_EQ(error, EPERM);
    // SetInterfaceUp returns the errno value itself rather than a status, here EPERM.
    EXPECT_EQ(plat::SetInterfaceUp(index), EPERM);
    // Neither the refused add nor the failed calls changed the interface's addresses.
    EXPECT_EQ(AddressesOf("usb9"), std::vector<std::string>{"192.168.11.21"});
  });
}

}  // namespace
