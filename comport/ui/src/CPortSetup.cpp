// The setup form's layout and the modal edit of a port.
#include "comport/CPortSetup.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QVBoxLayout>
#include <QScreen>
#include <exception>
#include <memory>

#include "classlib/ui/Controls.h"

namespace comport {
namespace {

constexpr const char* kLabelTexts[] = {"Port",      "Baud rate", "Data bits",
                                       "Stop bits", "Parity",    "Flow control"};
constexpr TComProperty kProperties[] = {TComProperty::cpPort,     TComProperty::cpBaudRate,
                                        TComProperty::cpDataBits, TComProperty::cpStopBits,
                                        TComProperty::cpParity,   TComProperty::cpFlowControl};
constexpr int kRowCount = 6;
// The form's layout at the platform's small font, the least it keeps at the desktop's font.
constexpr int kMargin = 8;
constexpr int kComboLeft = 80;
constexpr int kRowStep = 24;
constexpr int kComboWidth = 129;
constexpr int kComboHeight = 21;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

// Ends the update that EditComPort began, while a failure of the apply is on its way out: that
// failure is the one the caller hears of.
void EndUpdateQuietly(TCustomComPort& port) {
  try {
    port.EndUpdate();
  } catch (const std::exception&) {
  }
}

}  // namespace

TComSetupFrm::TComSetupFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("ComSetupFrm");
  setWindowTitle("Setup");

  GroupBox1 = new QGroupBox(" Settings ", this);
  auto* rows = new QGridLayout(GroupBox1);
  rows->setColumnMinimumWidth(0, kComboLeft - 2 * kMargin);
  rows->setColumnMinimumWidth(1, kComboWidth);
  rows->setVerticalSpacing(kRowStep - kComboHeight);
  QLabel** labels[] = {&Label1, &Label2, &Label3, &Label4, &Label5, &Label6};
  TComComboBox** combos[] = {&Combo1, &Combo2, &Combo3, &Combo4, &Combo5, &Combo6};
  for (int i = 0; i < kRowCount; ++i) {
    QLabel* label = new QLabel(kLabelTexts[i], GroupBox1);
    rows->addWidget(label, i, 0);
    *labels[i] = label;
    auto* combo = new TComComboBox(GroupBox1);
    combo->setMinimumSize(kComboWidth, kComboHeight);
    combo->SetComProperty(kProperties[i]);
    rows->addWidget(combo, i, 1);
    *combos[i] = combo;
    if (i > 0) QWidget::setTabOrder(*combos[i - 1], combo);
  }

  Button1 = new QPushButton("OK", this);
  Button1->setDefault(true);
  QObject::connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  Button2 = new QPushButton("Cancel", this);
  QObject::connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  form->addWidget(GroupBox1, 1);
  form->addLayout(
      cls::ui::RightButtonRow({Button1, Button2}, QSize(kButtonWidth, kButtonHeight)));
  cls::ui::FitFormToLayout(*this, QSize(kClientWidth, kClientHeight));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void EditComPort(TCustomComPort* comPort) {
  if (comPort == nullptr) return;
  const auto form = std::make_unique<TComSetupFrm>();
  TComComboBox* const combos[] = {form->Combo1, form->Combo2, form->Combo3,
                                  form->Combo4, form->Combo5, form->Combo6};
  for (TComComboBox* combo : combos) combo->SetComPort(comPort);
  for (TComComboBox* combo : combos) combo->UpdateSettings();
  if (form->exec() != QDialog::Accepted) return;
  comPort->BeginUpdate();
  try {
    // A list without a selection (a port name that no enumeration found) writes nothing.
    for (TComComboBox* combo : combos) combo->ApplySettings();
  } catch (...) {
    EndUpdateQuietly(*comPort);
    throw;
  }
  comPort->EndUpdate();
}

void InstallSetupDialog() {
  TCustomComPort::SetSetupDialogHook([](TCustomComPort& port) { EditComPort(&port); });
}

}  // namespace comport
