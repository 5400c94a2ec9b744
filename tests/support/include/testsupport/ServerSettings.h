// Settings of a server that a test starts, in the test's own registry.
#pragma once

#include <gtest/gtest.h>

#include "classlib/Registry.h"
#include "links/ScanSettings.h"
#include "testsupport/AdapterPtyFront.h"

namespace dral_test {

// The serial scan of a server started by a test would probe the machine's own serial ports:
// tests turn it off unless they test the serial link.
inline void SetServerSerialScan(bool enabled) {
  WriteUserInteger(dral::TScanSettings::kKey, dral::TScanSettings::kSerialPortDisabled,
                   enabled ? 0 : 1);
}

// The machine-wide "Visible" value: the server shows its tray icon.
inline void SetServerTrayIcon(bool visible) {
  cls::TRegistry reg;
  reg.SetRootKey(cls::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(dral::TScanSettings::kKey, true));
  reg.WriteInteger("Visible", visible ? 1 : 0);
}

}  // namespace dral_test
