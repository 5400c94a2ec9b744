/*
 * Tests the serial-port setup dialog opened through EditComPort. OK writes the choices with
 * exactly one device set-up, Cancel writes nothing, and a failed reopen throws only after the
 * update has ended and the form is freed; layout, screenshot and font-fit checks follow.
 * EditComPort runs the form modally, so Edit queues a zero-delay timer that fires inside the modal
 * loop. The timer finds the active modal widget and hands it to the test's action, which ends the
 * dialog by clicking a button. SetupCountingPort counts SetupComPort calls, and each test resets
 * the count after Open so only set-ups caused by the dialog remain.
 */
#include "comport/CPortSetup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ComportUiTestUtil.h"
#include "testsupport/AdapterPtyFront.h"
#include "testsupport/WidgetFit.h"
#include "testsupport/test_env.h"

namespace comport {
namespace {

using dral_test::PtyPair;

// Counts the device set-ups that the end of an update runs.
class SetupCountingPort : public comport_test::TestPort {
 public:
  using TestPort::TestPort;
  int SetUps = 0;

 protected:
  void SetupComPort() override {
    ++SetUps;
    // Calls the base so the device is still configured; the override only counts.
    TestPort::SetupComPort();
  }
};

class ComSetupTest : public dral_test::IsolatedTest {
 protected:
  // Runs EditComPort with `user` acting on the shown form.
  void Edit(TCustomComPort& port, std::function<void(TComSetupFrm&)> user) {
    bool shown = false;
    // A zero-delay timer fires only once an event loop runs, which here is the modal loop inside
    // EditComPort. The captured locals stay valid because EditComPort blocks until the dialog
    // closes.
    QTimer::singleShot(0, [&] {
      auto* form = dynamic_cast<TComSetupFrm*>(QApplication::activeModalWidget());
      ASSERT_NE(form, nullptr);
      shown = true;
      user(*form);
    });
    EditComPort(&port);
    // Checks that the action ran at all, i.e. a setup form really was the active modal widget.
    EXPECT_TRUE(shown);
  }
  static void Pick(TComComboBox* combo, const char* text) {
    // Sets the text and then calls Change, so the combo's change handling runs as after a pick by
    // hand.
    combo->SetText(text);
    combo->Change();
  }
  PtyPair pty_;
};

TEST_F(ComSetupTest, OkWritesTheChoicesWithOneDeviceSetUp) {
  dral_test::SetSerialCommPorts({"/dev/ttyDRALA"});
  SetupCountingPort port(pty_);
  port.Open();
  // Reset after Open so only set-ups caused by the dialog are counted.
  port.SetUps = 0;
  Edit(port, [](TComSetupFrm& form) {
    EXPECT_EQ(form.Combo2->Text(), "9600");
    // The pty's slave path is not in the listed ports, so no item is selected, yet OK still keeps
    // the port name.
    EXPECT_EQ(form.Combo1->currentIndex(), -1) << "the pty is not in the list";
    Pick(form.Combo2, "19200");
    Pick(form.Combo6, "Software");
    form.Button1->click();
  });
  EXPECT_EQ(port.BaudRate(), TBaudRate::br19200);
  EXPECT_EQ(port.FlowControl().FlowControl(), TFlowControl::fcSoftware);
  // Two changed settings still lead to a single device set-up.
  EXPECT_EQ(port.SetUps, 1);
  // The port name the list lacks stays, and the port stays open.
  EXPECT_EQ(port.Port(), pty_.SlavePath());
  EXPECT_TRUE(port.Connected());
}

TEST_F(ComSetupTest, CancelWritesNothing) {
  SetupCountingPort port(pty_);
  port.Open();
  port.SetUps = 0;
  Edit(port, [](TComSetupFrm& form) {
    Pick(form.Combo2, "115200");
    Pick(form.Combo3, "7");
    form.Button2->click();
  });
  // The port keeps its defaults of 9600 baud and eight data bits.
  EXPECT_EQ(port.BaudRate(), TBaudRate::br9600);
  EXPECT_EQ(port.DataBits(), TDataBits::dbEight);
  EXPECT_EQ(port.SetUps, 0);
}

TEST_F(ComSetupTest, AFailedReopenRaisesAfterTheUpdateHasEnded) {
  dral_test::SetSerialCommPorts({"/dev/dral-no-such-port"});
  SetupCountingPort port(pty_);
  port.Open();
  port.SetUps = 0;
  // The exception from the failed reopen passes out of EditComPort to the test.
  EXPECT_THROW(Edit(port,
                    [](TComSetupFrm& form) {
                      Pick(form.Combo1, "/dev/dral-no-such-port");
                      form.Button1->click();
                    }),
               EComPort);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    EXPECT_EQ(dynamic_cast<TComSetupFrm*>(w), nullptr) << "the form was freed";
  }
  // One set-up ran, so the update was ended before the exception escaped.
  EXPECT_EQ(port.SetUps, 1) << "the update was ended";
  EXPECT_FALSE(port.Connected());
}

TEST_F(ComSetupTest, ShowSetupDialogShowsTheForm) {
  comport_test::TestPort port(pty_);
  InstallSetupDialog();
  bool shown = false;
  QTimer::singleShot(0, [&] {
    auto* form = dynamic_cast<TComSetupFrm*>(QApplication::activeModalWidget());
    shown = form != nullptr;
    if (form) form->Button2->click();
  });
  port.ShowSetupDialog();
  EXPECT_TRUE(shown);
  // Clears the global hook again so later tests do not inherit it.
  TCustomComPort::SetSetupDialogHook(nullptr);
}

TEST_F(ComSetupTest, ScreenshotOfTheSetupForm) {
  dral_test::SetSerialCommPorts({"/dev/ttyUSB0", "/dev/ttyUSB1"});
  comport_test::TestPort port(pty_);
  port.SetPort("/dev/ttyUSB1");
  port.SetBaudRate(TBaudRate::br115200);
  TComSetupFrm form;
  EXPECT_EQ(form.windowTitle(), "Setup");
  EXPECT_GE(form.width(), 231);
  EXPECT_GE(form.height(), 216);
  EXPECT_EQ(form.GroupBox1->title(), " Settings ");
  EXPECT_EQ(form.Label6->text(), "Flow control");
  EXPECT_GE(form.Combo4->width(), 129);
  EXPECT_TRUE(form.Button1->isDefault());
  for (TComComboBox* c :
       {form.Combo1, form.Combo2, form.Combo3, form.Combo4, form.Combo5, form.Combo6}) {
    c->SetComPort(&port);
    // Each combo is bound to the port but does not apply changes by itself, and each shows an item
    // for the port's current setting.
    EXPECT_FALSE(c->AutoApply());
    EXPECT_GE(c->currentIndex(), 0);
  }
  form.show();
  const QImage image = comport_test::Shoot(form, "ComSetupFrm.png");
  // The saved image is the widget's size scaled by its device pixel ratio.
  EXPECT_EQ(image.size(), form.size() * image.devicePixelRatio());
}

TEST_F(ComSetupTest, EveryTextFitsAtTheDefaultFontAndAtALargerDesktopFont) {
  dral_test::SetSerialCommPorts({"/dev/ttyUSB0"});
  for (const bool large : {false, true}) {
    // The optional limits the larger font to one loop pass. The form, declared later, is destroyed
    // first, before the font is restored.
    std::optional<dral_test::ScopedApplicationFont> font;
    if (large) font.emplace(dral_test::LargeDesktopFont());
    TComSetupFrm form;
    form.show();
    EXPECT_EQ(form.Label1->font(), QApplication::font()) << "the desktop's font";
    EXPECT_EQ(dral_test::TextsThatDoNotFit(form), std::vector<std::string>{}) << large;
    if (large) comport_test::Shoot(form, "LargeComSetupFrm.png");
  }
}

}  // namespace
}  // namespace comport
