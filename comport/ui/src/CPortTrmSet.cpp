/*
 * Builds the terminal setup dialog and runs it. The form's constructor lays out five check boxes
 * in an ASCII group and, in a terminal group, three drop-down lists and two number edits, using
 * small helpers that create each captioned control and place it in its layout. EditComTerminal
 * copies the terminal's settings into a stack-held form, shows it modally, and only on OK writes
 * each control back through the terminal's setters; Cancel changes nothing.
 */
#include "comport/CPortTrmSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <charconv>
#include <string>

#include "classlib/ui/Controls.h"
#include "comport/CPortCtlTerm.h"

namespace comport {

namespace {

// The form's layout at the platform's small font, the least it keeps at the desktop's font.
constexpr int kClientWidth = 295;
constexpr int kClientHeight = 287;
constexpr int kMargin = 8;
constexpr int kCaptionWidth = 70;
constexpr int kListWidth = 179;
constexpr int kEditWidth = 65;
constexpr int kEditHeight = 21;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

// A decimal integer (optional sign, surrounding blanks allowed), or `fallback`.
int32_t StrToIntDef(const QString& text, int32_t fallback) {
  const std::string s = text.trimmed().toStdString();
  const char* first = s.data();
  // std::from_chars accepts a leading minus but not a plus, so a plus sign is stepped over here
  // and the rest is parsed as unsigned digits.
  if (!s.empty() && s[0] == '+') ++first;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(first, s.data() + s.size(), value);
  // The whole trimmed text must be consumed and non-empty: " 80 " gives 80, while "12x" stops
  // before 'x' and "+" or "" parse nothing, so all three give `fallback`, as does a number outside
  // the int32_t range, which from_chars reports as an error.
  return error == std::errc() && end == s.data() + s.size() && first != end ? value : fallback;
}

QCheckBox* Check(QWidget* parent, QVBoxLayout* column, const char* caption) {
  auto* box = new QCheckBox(QString::fromLatin1(caption), parent);
  column->addWidget(box);
  return box;
}

QComboBox* List(QWidget* parent, QGridLayout* rows, const char* label, QStringList items) {
  // Each list goes into the row after the last one the grid has, with its caption in column 0 and
  // the box spanning columns 1 to 4, so it is as wide as the edit row below it.
  const int row = rows->rowCount();
  rows->addWidget(new QLabel(QString::fromLatin1(label), parent), row, 0);
  auto* box = new QComboBox(parent);
  box->addItems(items);
  box->setMinimumSize(kListWidth, kEditHeight);
  rows->addWidget(box, row, 1, 1, 4);
  return box;
}

// The caption takes `column` and the edit the column right after it, so one row can hold two
// caption and edit pairs.
QLineEdit* Edit(QWidget* parent, QGridLayout* rows, const char* label, int row, int column) {
  rows->addWidget(new QLabel(QString::fromLatin1(label), parent), row, column);
  auto* edit = new QLineEdit(parent);
  edit->setMinimumSize(kEditWidth, kEditHeight);
  rows->addWidget(edit, row, column + 1);
  return edit;
}

}  // namespace

TComTrmSetForm::TComTrmSetForm() {
  setWindowTitle(QStringLiteral("Setup"));
  GroupBox1 = new QGroupBox(QStringLiteral(" ASCII Settings "), this);
  auto* ascii = new QVBoxLayout(GroupBox1);
  CheckBox1 = Check(GroupBox1, ascii, "Echo typed charachters locally");
  CheckBox2 = Check(GroupBox1, ascii, "Send line feeds with carriage return");
  CheckBox3 = Check(GroupBox1, ascii, "Wrap lines that exceed terminal width");
  CheckBox4 = Check(GroupBox1, ascii, "Force incoming data to 7 bit ASCII");
  CheckBox5 = Check(GroupBox1, ascii, "Append line feeds to incoming carriage return");
  GroupBox2 = new QGroupBox(QStringLiteral(" Terminal Settings "), this);
  auto* terminal = new QGridLayout(GroupBox2);
  terminal->setColumnMinimumWidth(0, kCaptionWidth);
  ComboBox1 = List(GroupBox2, terminal, "Caret", {"Block", "Underline"});
  ComboBox2 = List(GroupBox2, terminal, "Emulation", {"ANSI/VT100", "VT52", "None"});
  ComboBox3 =
      List(GroupBox2, terminal, "Cursor keys", {"Act as terminal keys", "Act as windows keys"});
  // Columns and Rows share this one row, in grid columns 0–1 and 3–4; column 2 takes the spare
  // width through its stretch, which pushes the two pairs apart.
  const int sizes = terminal->rowCount();
  Edit1 = Edit(GroupBox2, terminal, "Columns", sizes, 0);
  Edit2 = Edit(GroupBox2, terminal, "Rows", sizes, 3);
  terminal->setColumnStretch(2, 1);
  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button1->setDefault(true);
  Button2 = new QPushButton(QStringLiteral("Cancel"), this);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  form->addWidget(GroupBox1);
  form->addWidget(GroupBox2);
  form->addStretch();
  form->addLayout(
      cls::ui::RightButtonRow({Button1, Button2}, QSize(kButtonWidth, kButtonHeight)));
  cls::ui::FitFormToLayout(*this, QSize(kClientWidth, kClientHeight));

  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  // StrongFocus lets every control take focus by both Tab and click, so the tab chain set below
  // reaches the check boxes and buttons too.
  for (QWidget* w : std::initializer_list<QWidget*>{CheckBox1, CheckBox2, CheckBox3, CheckBox4,
                                                    CheckBox5, ComboBox1, ComboBox2, ComboBox3,
                                                    Edit1, Edit2, Button1, Button2}) {
    w->setFocusPolicy(Qt::StrongFocus);
  }
  setTabOrder(CheckBox1, CheckBox2);
  setTabOrder(CheckBox2, CheckBox3);
  setTabOrder(CheckBox3, CheckBox4);
  setTabOrder(CheckBox4, CheckBox5);
  setTabOrder(CheckBox5, ComboBox1);
  setTabOrder(ComboBox1, ComboBox2);
  setTabOrder(ComboBox2, ComboBox3);
  setTabOrder(ComboBox3, Edit1);
  setTabOrder(Edit1, Edit2);
  setTabOrder(Edit2, Button1);
  setTabOrder(Button1, Button2);
}

void EditComTerminal(TCustomComTerminal& terminal) {
  TComTrmSetForm form;  // no owner; freed on every way out
  form.CheckBox1->setChecked(terminal.LocalEcho());
  form.CheckBox2->setChecked(terminal.SendLF());
  form.CheckBox3->setChecked(terminal.WrapLines());
  form.CheckBox4->setChecked(terminal.Force7Bit());
  form.CheckBox5->setChecked(terminal.AppendLF());
  // tcNone has no item: the list shows none.
  const int caret = static_cast<int>(terminal.Caret());
  form.ComboBox1->setCurrentIndex(caret < form.ComboBox1->count() ? caret : -1);
  // The terminal's enum value is used directly as the item index.
  form.ComboBox2->setCurrentIndex(static_cast<int>(terminal.Emulation()));
  form.ComboBox3->setCurrentIndex(static_cast<int>(terminal.ArrowKeys()));
  form.Edit1->setText(QString::number(terminal.Columns()));
  form.Edit2->setText(QString::number(terminal.Rows()));
  if (form.exec() != QDialog::Accepted) return;

  terminal.SetLocalEcho(form.CheckBox1->isChecked());
  terminal.SetSendLF(form.CheckBox2->isChecked());
  terminal.SetWrapLines(form.CheckBox3->isChecked());
  terminal.SetForce7Bit(form.CheckBox4->isChecked());
  terminal.SetAppendLF(form.CheckBox5->isChecked());
  // A list left without a selection reports index -1, and the terminal's setting stays as it was.
  if (form.ComboBox1->currentIndex() >= 0) {
    terminal.SetCaret(static_cast<TTermCaret>(form.ComboBox1->currentIndex()));
  }
  if (form.ComboBox2->currentIndex() >= 0) {
    terminal.SetEmulation(static_cast<TTermEmulation>(form.ComboBox2->currentIndex()));
  }
  // Text that is not a whole decimal number sets kSetupDefaultColumns (kSetupDefaultRows for the
  // next edit), not the terminal's previous value.
  terminal.SetColumns(StrToIntDef(form.Edit1->text(), kSetupDefaultColumns));
  terminal.SetRows(StrToIntDef(form.Edit2->text(), kSetupDefaultRows));
  if (form.ComboBox3->currentIndex() >= 0) {
    terminal.SetArrowKeys(static_cast<TArrowKeys>(form.ComboBox3->currentIndex()));
  }
}

}  // namespace comport
