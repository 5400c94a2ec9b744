// The main form, the settings dialog's two pages and the about dialog rendered offscreen into PNG
// files under the build folder (screenshots/), for a person to look at: at the application's
// default font and at a desktop's larger one, where every text must fit its control as well.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QTabWidget>
#include <optional>

#include "MainFormFixture.h"
#include "classlib/Registry.h"
#include "classlib/ui/Controls.h"
#include "shell/About.h"
#include "shell/SettingsUnit.h"
#include "testsupport/AdapterPtyFront.h"
#include "testsupport/WidgetFit.h"

namespace {

using namespace shell_test;
using dral_test::TextsThatDoNotFit;
using Fits = std::vector<std::string>;

// Distinct colours in the image: a blank or single-colour rendering has very few.
int Colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  }
  return static_cast<int>(seen.size());
}

// The parameter: true for the desktop's larger font, false for the application's default.
class ScreenshotTest : public MainFormTest, public ::testing::WithParamInterface<bool> {
 protected:
  ScreenshotTest() {
    if (GetParam()) font_.emplace(dral_test::LargeDesktopFont());
  }
  QImage Shoot(QWidget& widget, const QString& name) {
    return dral_test::SaveScreenshot(widget, DRAL_SCREENSHOT_DIR,
                                     (GetParam() ? "Large" : "") + name);
  }
  std::optional<dral_test::ScopedApplicationFont> font_;
};

TEST_P(ScreenshotTest, TheMainFormWithALiveLink) {
  adapter_.SetVersion({0, 0, 2, 14, 0, 0}, 0);
  auto& form = MakeForm();
  form.show();
  WaitConnected();
  SimStatus s;
  s.PacketsReceived = 4711;
  s.PacketsSent = 815;
  s.Can1Status = 0x11;
  s.Can2Status = 0x01;
  s.J1708Status = 0x01;
  SetStatus(s);
  ASSERT_TRUE(WaitUntil([&] { return form.Server().AdapterVersion() == 0x020E; }));
  TestClient client;
  Header().AttachCount.store(1);
  form.TimerTimer();
  EXPECT_EQ(form.stVersion->text(), "Version 2.14");
  EXPECT_EQ(form.StatusBar->PanelText(0), "Applications Connected:  1");
  EXPECT_EQ(TextsThatDoNotFit(form), Fits{});
  const QImage image = Shoot(form, "MainForm.png");
  // The form's size at the least, grown where its texts need more.
  EXPECT_GE(form.width(), 608);
  EXPECT_GE(form.height(), 246);
  EXPECT_GE(form.StatusBar->Panel(0)->width(), 187);
  EXPECT_GE(form.StatsList->columnWidth(0), 215);
  EXPECT_GE(form.StatsList->columnWidth(1), 98);
  EXPECT_GT(Colours(image), 16);
}

TEST_P(ScreenshotTest, TheMainFormGrowsForALongPortName) {
  // A serial port by its stable name, as long as they come.
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KZ8QJ-if00-port0";
  link_.SetPortName(byId);
  auto& form = MakeForm();
  form.show();
  WaitConnected();
  form.TimerTimer();
  EXPECT_EQ(form.stPort->text().toStdString(), byId);
  EXPECT_EQ(TextsThatDoNotFit(form), Fits{});
  Shoot(form, "MainFormLongPort.png");
}

TEST_P(ScreenshotTest, TheAboutDialog) {
  dral::TAboutDlg about;
  about.show();
  EXPECT_EQ(TextsThatDoNotFit(about), Fits{});
  const QImage image = Shoot(about, "About.png");
  EXPECT_EQ(image.size(), QSize(799, 399) * image.devicePixelRatio());
  EXPECT_GT(Colours(image), 16);
}

TEST_P(ScreenshotTest, TheSettingsDialogOnBothPages) {
  dral_test::SetSerialCommPorts({"/dev/ttyUSB0", "/dev/ttyS0"});
  dral_test::WriteUserString(kSettingsKey, "DevicePort", "/dev/ttyUSB0");
  dral_test::WriteUserString(kSettingsKey, "AdapterIPAddressHistory01", "192.168.110.129");
  const std::string help = env_.TempDir() + "/network.html";
  dral_test::WriteFile(help, "help");
  cls::TRegistry machine;
  machine.SetRootKey(cls::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(machine.OpenKey(kSettingsKey, true));
  machine.WriteString("NetworkHelp", help);

  dral::TSettingsDlg dlg;
  dlg.show();
  EXPECT_EQ(TextsThatDoNotFit(dlg), Fits{}) << "COM Ports";
  const QImage com = Shoot(dlg, "SettingsComPorts.png");
  dlg.PageControl1->setCurrentIndex(1);
  EXPECT_EQ(TextsThatDoNotFit(dlg), Fits{}) << "Ethernet";
  const QImage ethernet = Shoot(dlg, "SettingsEthernet.png");
  EXPECT_EQ(com.size(), dlg.size() * com.devicePixelRatio());
  EXPECT_GT(Colours(com), 8);
  EXPECT_GT(Colours(ethernet), 8);
  EXPECT_NE(com, ethernet);
}

INSTANTIATE_TEST_SUITE_P(Fonts, ScreenshotTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& font) {
                           return font.param ? "LargeDesktopFont" : "DefaultFont";
                         });

}  // namespace
