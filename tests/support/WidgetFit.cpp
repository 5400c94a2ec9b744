/*
 * Finds texts that a laid-out Qt window cannot show in full. TextsThatDoNotFit walks the visible
 * descendants of a window and measures labels, buttons, group boxes, tab bars and tree columns
 * with their own font metrics or size hints. Each shortfall becomes one readable line. Labels,
 * buttons, group boxes and trees are also checked to lie within each parent up to the window.
 * ScopedApplicationFont, LargeDesktopFont and SaveScreenshot help run these checks under a larger
 * application font and keep an image of the result.
 */
#include "testsupport/WidgetFit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QTreeWidget>
#include <algorithm>

namespace dral_test {
namespace {

QString Describe(const QWidget& w, const QString& text) {
  // A QLabel named title showing OK reads as QLabel title "OK"; without an object name it reads
  // QLabel "OK".
  const QString name = w.objectName().isEmpty() ? QString() : " " + w.objectName();
  return QString("%1%2 \"%3\"").arg(w.metaObject()->className(), name, text);
}

void Report(std::vector<std::string>& out, const QWidget& w, const QString& text, QSize need,
            QSize has) {
  // Only a shortfall in width or height is reported; extra room is not.
  if (need.width() <= has.width() && need.height() <= has.height()) return;
  out.push_back(QString("%1: needs %2 x %3, has %4 x %5")
                    .arg(Describe(w, text))
                    .arg(need.width())
                    .arg(need.height())
                    .arg(has.width())
                    .arg(has.height())
                    .toStdString());
}

// The control lies inside each of its parents up to the window, so nothing cuts it off.
void CheckInsideParents(std::vector<std::string>& out, const QWidget& w, const QString& text,
                        const QWidget& window) {
  // geometry is in the parent's coordinates. Each step adds that parent's position, so the
  // rectangle is compared in the next parent's coordinates.
  QRect area = w.geometry();
  for (const QWidget* parent = w.parentWidget(); parent != nullptr;
       parent = parent->parentWidget()) {
    if (!parent->rect().contains(area)) {
      out.push_back(QString("%1: at %2,%3 %4 x %5, outside %6")
                        .arg(Describe(w, text))
                        .arg(area.x())
                        .arg(area.y())
                        .arg(area.width())
                        .arg(area.height())
                        .arg(Describe(*parent, ""))
                        .toStdString());
      return;
    }
    // The walk ends at the window, whose own position is never added.
    if (parent == &window) return;
    area.translate(parent->pos());
  }
}

void CheckLabel(std::vector<std::string>& out, const QLabel& label) {
  if (label.text().isEmpty() || label.textFormat() == Qt::RichText) return;
  const QFontMetrics fm(label.font());
  const QRect area = label.contentsRect().adjusted(label.margin(), label.margin(),
                                                   -label.margin(), -label.margin());
  QSize need;
  if (label.wordWrap()) {
    // With word wrap, the width is fixed to the label's, and the very tall rectangle lets the
    // measured height grow to whatever the wrapped lines need.
    need = fm.boundingRect(QRect(0, 0, area.width(), 1 << 20),
                           Qt::TextWordWrap | int(label.alignment() & Qt::AlignHorizontal_Mask),
                           label.text())
               .size();
  } else {
    need = fm.size(0, label.text());
  }
  Report(out, label, label.text(), need, area.size());
}

void CheckButton(std::vector<std::string>& out, const QAbstractButton& button) {
  if (button.text().isEmpty()) return;
  const QFontMetrics fm(button.font());
  QSize need;
  if (qobject_cast<const QCheckBox*>(&button) != nullptr ||
      qobject_cast<const QRadioButton*>(&button) != nullptr) {
    need = button.sizeHint();  // the indicator, the spacing and the text; nothing more
  } else {
    // The text inside the frame and margins of a push button (the style's least width of a
    // button is no need of the text).
    const QStyle* style = button.style();
    // A push button needs the text width plus the button margin and a frame on each side; its
    // height need is the text height alone.
    const int margins = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &button) +
                        2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &button);
    need = fm.size(Qt::TextShowMnemonic, button.text()) + QSize(margins, 0);
  }
  Report(out, button, button.text(), need, button.size());
}

void CheckColumns(std::vector<std::string>& out, const QTreeWidget& view) {
  const QFontMetrics fm(view.font());
  const int textMargin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
  int total = 0;
  for (int c = 0; c < view.columnCount(); ++c) {
    if (view.isColumnHidden(c)) continue;
    // A column needs the larger of its header hint and its widest top-level item text plus a
    // margin on each side; child items are not measured.
    int need = view.header()->isHidden() ? 0 : view.header()->sectionSizeHint(c);
    for (int row = 0; row < view.topLevelItemCount(); ++row) {
      need = std::max(need, fm.horizontalAdvance(view.topLevelItem(row)->text(c)) + 2 * textMargin);
    }
    const QString caption = view.headerItem()->text(c);
    Report(out, view, "column " + caption, QSize(need, 0), QSize(view.columnWidth(c), 0));
    total += view.columnWidth(c);
  }
  // The sum of the shown columns is compared with the viewport only when no horizontal scroll bar
  // can appear.
  if (view.horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) {
    Report(out, view, "all columns", QSize(total, 0), QSize(view.viewport()->width(), 0));
  }
}

}  // namespace

std::vector<std::string> TextsThatDoNotFit(const QWidget& window) {
  std::vector<std::string> out;
  for (const QWidget* w : window.findChildren<QWidget*>()) {
    // Widgets hidden relative to the window are skipped.
    if (!w->isVisibleTo(&window)) continue;
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
      if (label->text().isEmpty()) continue;
      CheckLabel(out, *label);
      CheckInsideParents(out, *label, label->text(), window);
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
      if (button->text().isEmpty()) continue;
      CheckButton(out, *button);
      CheckInsideParents(out, *button, button->text(), window);
    } else if (const auto* group = qobject_cast<const QGroupBox*>(w)) {
      // A group box is compared with its minimum size hint, even when its title is empty.
      Report(out, *group, group->title(), group->minimumSizeHint(), group->size());
      CheckInsideParents(out, *group, group->title(), window);
    } else if (const auto* tabs = qobject_cast<const QTabBar*>(w)) {
      Report(out, *tabs, "tabs", QSize(tabs->sizeHint().width(), 0), QSize(tabs->width(), 0));
    } else if (const auto* view = qobject_cast<const QTreeWidget*>(w)) {
      CheckColumns(out, *view);
      CheckInsideParents(out, *view, "", window);
    }
  }
  return out;
}

// The current application font is kept and restored by the destructor, so the change lasts only as
// long as this object.
ScopedApplicationFont::ScopedApplicationFont(const QFont& font) : saved_(QApplication::font()) {
  QApplication::setFont(font);
}

ScopedApplicationFont::~ScopedApplicationFont() {
  QApplication::setFont(saved_);
}

QFont LargeDesktopFont() {
  return QFont("DejaVu Sans", 12);
}

QImage SaveScreenshot(QWidget& widget, const QString& dir, const QString& name) {
  QDir().mkpath(dir);
  const QImage image = widget.grab().toImage();
  // A failed save is a test failure naming the file, but the grabbed image is still returned.
  EXPECT_TRUE(image.save(dir + "/" + name)) << name.toStdString();
  return image;
}

}  // namespace dral_test
