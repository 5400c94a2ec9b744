/*
 * A modal settings dialog with two tabs: serial port scanning (maximum baud rate, scan mode, first
 * port) and Ethernet adapters (an IPv4 address with a history, an enable box). The constructor
 * builds the widgets and then fills them: values come from the current user's registry key, and a
 * help-file path comes read-only from the same key under the local machine. OK copies the controls
 * back to the member fields and writes them only if something differs from what the dialog showed;
 * it always rewrites the address history. Cancel writes nothing. Every registry failure is
 * swallowed, so a missing or unreadable key just leaves the defaults.
 */
#include "shell/SettingsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "classlib/Registry.h"
#include "classlib/exception.h"
#include "classlib/ui/Controls.h"
#include "links/Enumcom.h"
#include "links/ScanSettings.h"
#include "plat/process.h"
#include "plat/serial_device.h"
#include "server/HuxMgr.h"

namespace dral {
namespace {

constexpr const char* kSettingsKey = TScanSettings::kKey;
// The prefix followed by the number, zero-padded to at least two digits: prefix "P" and 3 give
// "P03".
constexpr const char* kHistoryFormat = "%s%.2d";

// The stored rate is matched to these by text, so a stored rate outside this list leaves no
// selection, and OK then keeps the stored rate.
constexpr const char* kBaudRates[] = {"9600", "19200", "38400", "57600", "115200"};

constexpr const char* kComPage = "COM Ports";
constexpr const char* kEthernetPage = "Ethernet";
constexpr const char* kComNote =
    "NOTE: changes will take affect after closing all programs connected to the DRAL Server.";
constexpr const char* kEthernetNote =
    "NOTE: restart your RP1210 applications after making changes to these settings.";
constexpr const char* kBaudRateHint = "The highest baud rate used to communicate with the Fendrel.";
constexpr const char* kPortListHint = "Select the COM port to start scanning for the Fendrel.";
constexpr const char* kScanAllHint = "All COM ports will be scanned for the Fendrel.";
constexpr const char* kScanOneHint =
    "Only the port selected in the list below will be scanned for the Fendrel.";
constexpr const char* kScanDisableHint = "All serial port activity will be disabled.";

// Form geometry at the platform's small font, the least the form keeps at any font.
constexpr int kClientWidth = 340;
constexpr int kClientHeight = 312;
constexpr int kFormMargin = 8;
constexpr int kPageWidth = 324;
constexpr int kPageHeight = 258;
constexpr int kPageMargin = 10;
constexpr int kNoteWidth = 296;
constexpr int kBaudRateWidth = 120;
constexpr int kAddressWidth = 180;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 27;

// A registry action whose failure is skipped, as every write of the dialog is.
void Try(const std::function<void()>& action) {
  // Only failures derived from std::exception are caught; anything else still propagates to the
  // caller.
  try {
    action();
  } catch (const std::exception&) {
    // Skipped; the dialog tells nobody.
  }
}

std::string HistoryName(const char* prefix, int number) {
  return cls::Format(kHistoryFormat, prefix, number);
}

}  // namespace

// The widgets must exist before FormCreate, which loads the settings into them.
TSettingsDlg::TSettingsDlg(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  BuildComponents();
  FormCreate();
}

TSettingsDlg::~TSettingsDlg() = default;

// Every widget is parented to the dialog or a tab page, and the layouts are attached to their
// widgets, so Qt deletes them all with the dialog; the destructor has nothing of its own to free.
void TSettingsDlg::BuildComponents() {
  setWindowTitle(kCaption);

  PageControl1 = new QTabWidget(this);
  PageControl1->setMinimumSize(kPageWidth, kPageHeight);
  TabComPorts = new QWidget;
  TabEthernet = new QWidget;
  PageControl1->addTab(TabComPorts, kComPage);
  PageControl1->addTab(TabEthernet, kEthernetPage);

  // "COM Ports"
  Label1 = new QLabel("Maximum Baud Rate", TabComPorts);
  cbBaudRate = new QComboBox(TabComPorts);
  cbBaudRate->setMinimumWidth(kBaudRateWidth);
  for (const char* rate : kBaudRates) cbBaudRate->addItem(rate);
  cbBaudRate->setToolTip(kBaudRateHint);
  rbScanAll = new QRadioButton("Scan all COM ports", TabComPorts);
  rbScanAll->setToolTip(kScanAllHint);
  rbScanOne = new QRadioButton("Scan only first port", TabComPorts);
  rbScanOne->setToolTip(kScanOneHint);
  rbScanDisable = new QRadioButton("Disable all COM port activity", TabComPorts);
  rbScanDisable->setToolTip(kScanDisableHint);
  Label2 = new QLabel("Scan this COM port first", TabComPorts);
  cbPortList = new QComboBox(TabComPorts);
  cbPortList->setToolTip(kPortListHint);
  Label3 = new QLabel(kComNote, TabComPorts);
  cls::ui::FitWrappedLabel(*Label3, kNoteWidth);

  auto* com = new QVBoxLayout(TabComPorts);
  com->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  com->addWidget(Label1);
  com->addWidget(cbBaudRate, 0, Qt::AlignLeft);
  com->addSpacing(kPageMargin);
  com->addWidget(rbScanAll);
  com->addWidget(rbScanOne);
  com->addWidget(rbScanDisable);
  com->addSpacing(kPageMargin);
  com->addWidget(Label2);
  com->addWidget(cbPortList);
  com->addWidget(Label3);
  com->addStretch();

  // "Ethernet"
  Label4 = new QLabel("IPv4 Address", TabEthernet);
  cbIPAddress = new QComboBox(TabEthernet);
  cbIPAddress->setMinimumWidth(kAddressWidth);
  cbIPAddress->setEditable(true);
  cbIPAddress->setInsertPolicy(QComboBox::NoInsert);  // OK puts the typed address first
  cbEthernetEnable = new QCheckBox("Enable Ethernet based adapters", TabEthernet);
  HelpLabel = new QLabel("Network Configuration", TabEthernet);
  btnHelp = new QPushButton("Help", TabEthernet);
  btnHelp->setMinimumSize(kButtonWidth, kButtonHeight);
  Label5 = new QLabel(kEthernetNote, TabEthernet);
  cls::ui::FitWrappedLabel(*Label5, kNoteWidth);

  auto* help = new QHBoxLayout;
  help->addWidget(HelpLabel);
  help->addWidget(btnHelp);
  help->addStretch();
  auto* ethernet = new QVBoxLayout(TabEthernet);
  ethernet->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  ethernet->addWidget(Label4);
  ethernet->addWidget(cbIPAddress, 0, Qt::AlignLeft);
  ethernet->addSpacing(kPageMargin);
  ethernet->addWidget(cbEthernetEnable);
  ethernet->addSpacing(kPageMargin);
  ethernet->addLayout(help);
  ethernet->addStretch();
  ethernet->addWidget(Label5);

  btnDefaults = new QPushButton("Defaults", this);
  btnOK = new QPushButton("OK", this);
  btnCancel = new QPushButton("Cancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnDefaults);
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(kFormMargin, kFormMargin, kFormMargin, kFormMargin);
  form->setSpacing(kFormMargin);
  // The stretch factor of 1 gives any extra height to the tab pages, not to the button row.
  form->addWidget(PageControl1, 1);
  form->addLayout(buttons);

  // Enter presses the button that has the focus and no other: the form names no default
  // button, and Qt would otherwise make the first button in focus order (Help) the default.
  // Escape is Cancel's: the dialog's reject.
  for (QPushButton* button : {btnHelp, btnDefaults, btnOK, btnCancel}) {
    button->setMinimumSize(kButtonWidth, kButtonHeight);
    button->setAutoDefault(false);
    // Lets eventFilter handle Enter and Return on these buttons.
    button->installEventFilter(this);
  }
  cls::ui::FitFormToLayout(*this, QSize(kClientWidth, kClientHeight));

  // Settings and history are written before accept closes the dialog; btnOKClick cannot throw past
  // this point, because every registry call it makes runs inside Try.
  QObject::connect(btnOK, &QPushButton::clicked, this, [this] {
    btnOKClick();
    accept();
  });
  // Cancel only closes: the fields keep what LoadSettings read, and nothing is written.
  QObject::connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(btnDefaults, &QPushButton::clicked, this, [this] { btnDefaultsClick(); });
  QObject::connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });
}

// Defaults are set first, so an unopenable key or an absent value keeps them. A failure partway
// through keeps the fields already read and leaves the defaults in the rest. Running the two Try
// blocks separately means the help path is still read when the current-user read fails.
void TSettingsDlg::LoadSettings() {
  DevicePort.clear();
  AutoPortScan = true;
  MaxBaudRate = kDefaultMaxBaudRate;
  SerialPortDisabled = false;
  EthernetEnabled = false;
  NetworkHelp.clear();
  Try([this] {
    cls::TRegistry reg;
    reg.SetRootKey(cls::HKEY_CURRENT_USER);
    if (!reg.OpenKey(kSettingsKey, true)) return;
    DevicePort = cls::ReadStringIfPresent(reg, TScanSettings::kDevicePort).value_or("");
    // Any nonzero integer counts as true; an absent value means scanning all ports.
    AutoPortScan = cls::ReadIntegerIfPresent(reg, TScanSettings::kAutoPortScan).value_or(1) != 0;
    MaxBaudRate = cls::ReadIntegerIfPresent(reg, TScanSettings::kMaxBaudRate)
                      .value_or(kDefaultMaxBaudRate);
    SerialPortDisabled =
        cls::ReadIntegerIfPresent(reg, TScanSettings::kSerialPortDisabled).value_or(0) != 0;
    EthernetEnabled =
        cls::ReadIntegerIfPresent(reg, THuxMgr::kEthernetEnabledValue).value_or(0) != 0;
  });
  Try([this] {
    cls::TRegistry reg;
    reg.SetRootKey(cls::HKEY_LOCAL_MACHINE);
    if (reg.OpenKeyReadOnly(kSettingsKey)) {
      NetworkHelp = cls::ReadStringIfPresent(reg, kNetworkHelpValue).value_or("");
    }
  });
}

// Each write has its own Try, so one failed value does not stop the values after it.
void TSettingsDlg::SaveSettings() {
  cls::TRegistry reg;
  reg.SetRootKey(cls::HKEY_CURRENT_USER);
  bool open = false;
  Try([&] { open = reg.OpenKey(kSettingsKey, true); });
  if (!open) return;
  Try([&] { reg.WriteString(TScanSettings::kDevicePort, DevicePort); });
  Try([&] { reg.WriteBool(TScanSettings::kAutoPortScan, AutoPortScan); });
  Try([&] { reg.WriteInteger(TScanSettings::kMaxBaudRate, MaxBaudRate); });
  Try([&] { reg.WriteBool(TScanSettings::kSerialPortDisabled, SerialPortDisabled); });
  Try([&] { reg.WriteBool(THuxMgr::kEthernetEnabledValue, EthernetEnabled); });
}

// An empty path counts as no file, without any filesystem check.
bool TSettingsDlg::HelpFileExists() const {
  return !NetworkHelp.empty() && plat::IsExistingFile(NetworkHelp);
}

void TSettingsDlg::FormCreate() {
  LoadSettings();

  cbPortList->clear();
  std::vector<TComPortEntry> ports;
  // Only ports present now are listed, so a stored port that is unplugged has no entry and no
  // selection.
  EnumerateComPorts(&ports);
  for (const TComPortEntry& port : ports) cbPortList->addItem(QString::fromStdString(port.Name));

  (AutoPortScan ? rbScanAll : rbScanOne)->setChecked(true);
  if (SerialPortDisabled) rbScanDisable->setChecked(true);

  cbPortList->setCurrentIndex(PortIndex(DevicePort));
  cbBaudRate->setCurrentIndex(cbBaudRate->findText(QString::number(MaxBaudRate)));
  cbEthernetEnable->setChecked(EthernetEnabled);
  LoadAddressHistory(cbIPAddress, THuxMgr::kAddressHistoryPrefix);
  PageControl1->setCurrentIndex(0);

  const bool help = HelpFileExists();
  HelpLabel->setVisible(help);
  btnHelp->setVisible(help);

  // OK compares against the radio state as shown, not against the stored flags, which the radios
  // may not reproduce exactly. Opening the dialog and pressing OK without changes therefore writes
  // nothing.
  shownScanAll_ = rbScanAll->isChecked();
  shownScanDisable_ = rbScanDisable->isChecked();
  defaultsPressed_ = false;
}

void TSettingsDlg::btnOKClick() {
  // The stored port stays unless the user chose another one or pressed Defaults: a port that
  // is not plugged in now is missing from the list, and an OK must not forget it.
  const int portIndex = cbPortList->currentIndex();
  std::string port = DevicePort;
  if (portIndex >= 0) {
    port = cbPortList->itemText(portIndex).toStdString();
  } else if (defaultsPressed_) {
    port.clear();
  }
  const int baudIndex = cbBaudRate->currentIndex();
  // With no rate selected, the stored rate is kept.
  const int32_t rate = baudIndex >= 0 ? cbBaudRate->itemText(baudIndex).toInt() : MaxBaudRate;

  // The settings are rewritten only if at least one setting differs. Ports are compared with
  // SamePort rather than as plain strings.
  if (rbScanAll->isChecked() != shownScanAll_ || rbScanDisable->isChecked() != shownScanDisable_ ||
      !plat::SerialDevice::SamePort(port, DevicePort) || rate != MaxBaudRate ||
      cbEthernetEnable->isChecked() != EthernetEnabled) {
    // Choosing Disable stores AutoPortScan false and SerialPortDisabled true; choosing Scan only
    // first port stores both false.
    AutoPortScan = rbScanAll->isChecked();
    SerialPortDisabled = rbScanDisable->isChecked();
    DevicePort = port;
    MaxBaudRate = rate;
    EthernetEnabled = cbEthernetEnable->isChecked();
    SaveSettings();
  }

  // Stored without surrounding blanks: the Ethernet link connects to the value as it is.
  const QString address = cbIPAddress->currentText().trimmed();
  if (!address.isEmpty()) PushAddress(cbIPAddress, address);
  // Runs on every OK, even when no setting changed.
  SaveAddressHistory(cbIPAddress, THuxMgr::kAddressHistoryPrefix);
}

// An empty port matches nothing, without scanning the list. Otherwise the first entry for which
// SamePort is true wins, and no match gives -1, which clears the combo's selection.
int TSettingsDlg::PortIndex(const std::string& port) const {
  if (port.empty()) return -1;
  for (int i = 0; i < cbPortList->count(); ++i) {
    if (plat::SerialDevice::SamePort(cbPortList->itemText(i).toStdString(), port)) return i;
  }
  return -1;
}

// Enter or Return on a watched button clicks it if it is enabled, and the key is consumed either
// way. The QDialog key handling, which would accept the dialog, therefore never sees it. On a
// disabled button the key does nothing.
bool TSettingsDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button != nullptr && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
      if (button->isEnabled()) button->click();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Only the controls change here; nothing is written until OK. The Ethernet box and the address are
// left alone. Checking rbScanAll also unchecks Disable.
void TSettingsDlg::btnDefaultsClick() {
  rbScanAll->setChecked(true);
  cbPortList->setCurrentIndex(-1);
  cbBaudRate->setCurrentIndex(cbBaudRate->findText(QString::number(kDefaultMaxBaudRate)));
  defaultsPressed_ = true;
}

// Existence is checked again because the file may have gone since the form opened.
void TSettingsDlg::btnHelpClick() {
  if (!HelpFileExists()) return;
  int error = 0;
  (void)plat::OpenFileWithDesktop(NetworkHelp, &error);  // nothing to tell the user
}

void TSettingsDlg::LoadAddressHistory(QComboBox* box, const char* prefix) {
  box->clear();
  Try([&] {
    cls::TRegistry reg;
    reg.SetRootKey(cls::HKEY_CURRENT_USER);
    if (!reg.OpenKey(kSettingsKey, true)) return;
    for (int n = 1; n <= kAddressHistoryLength; ++n) {
      const std::string address = cls::ReadStringIfPresent(reg, HistoryName(prefix, n)).value_or("");
      if (!address.empty()) box->addItem(QString::fromStdString(address));
    }
  });
  // Index 0 is the most recently used address.
  if (box->count() > 0) box->setCurrentIndex(0);
}

void TSettingsDlg::SaveAddressHistory(QComboBox* box, const char* prefix) {
  cls::TRegistry reg;
  reg.SetRootKey(cls::HKEY_CURRENT_USER);
  bool open = false;
  Try([&] { open = reg.OpenKey(kSettingsKey, true); });
  if (!open) return;
  // Extra items beyond the limit are not written. For example, a limit of 10 with 11 items writes
  // prefix01 to prefix10, and the oldest item is dropped.
  const int count = std::min(box->count(), kAddressHistoryLength);
  for (int i = 0; i < count; ++i) {
    Try([&] { reg.WriteString(HistoryName(prefix, i + 1), box->itemText(i).toStdString()); });
  }
}

// Moves or inserts the text to the front, matching case-sensitively and exactly: [a, b, c] with c
// gives [c, a, b], and a new d gives [d, a, b, c]. Text already at index 0 is left in place. The
// list may grow past the limit here; the cap is applied only when saving.
void TSettingsDlg::PushAddress(QComboBox* box, const QString& text) {
  const int index = box->findText(text);
  if (index > 0) {
    box->removeItem(index);
    box->insertItem(0, text);
  } else if (index < 0) {
    box->insertItem(0, text);
  }
  box->setCurrentIndex(0);
}

}  // namespace dral
