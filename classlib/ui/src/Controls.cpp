/*
 * Gives Qt widgets the click, mouse-move and sizing behaviour declared for these controls. TLabel
 * hands its press and release events to a TClickTracker, which decides whether they make a click
 * before Click runs. TStatusBar and TListView keep per-panel and per-column lists that are filled
 * in their constructors, and their other members index into those lists. FitFormToLayout,
 * GrowFormToLayout, RightButtonRow and FitWrappedLabel size a form and its parts from layout and
 * font hints.
 */
#include "classlib/ui/Controls.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

namespace cls::ui {

// Any press other than the left button clears the flag, so a right press in the middle cancels a
// pending left click.
void TClickTracker::Press(const QMouseEvent& event) {
  pressed_ = event.button() == Qt::LeftButton;
}

bool TClickTracker::Release(const QMouseEvent& event, const QRect& area) {
  const bool click =
      pressed_ && event.button() == Qt::LeftButton && area.contains(event.position().toPoint());
  // Every release resets the flag, so one press gives at most one click.
  pressed_ = false;
  return click;
}

TLabel::TLabel(const QString& caption, QWidget* parent) : QLabel(caption, parent) {
  setMouseTracking(true);  // moves without a button held are reported too
}

void TLabel::SetUnderlined(bool on) {
  QFont f = font();
  if (f.underline() == on) return;
  f.setUnderline(on);
  setFont(f);
}

void TLabel::Click() {
  if (OnClick) OnClick();
}

void TLabel::mousePressEvent(QMouseEvent* event) {
  click_.Press(*event);
  QLabel::mousePressEvent(event);
}

void TLabel::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = click_.Release(*event, rect());
  // Qt's own release handling finishes before Click runs.
  QLabel::mouseReleaseEvent(event);
  if (click) Click();
}

void TLabel::mouseMoveEvent(QMouseEvent* event) {
  QLabel::mouseMoveEvent(event);
  if (OnMouseMove) OnMouseMove();
}

TImage::TImage(QWidget* parent) : QLabel(parent) {
  setMouseTracking(true);
}

void TImage::SetPicture(const QPixmap& picture) {
  setPixmap(picture);
  // The control takes the picture's logical size: a 200x100 pixmap at ratio 2 gives a 100x50
  // control.
  resize(picture.size() / picture.devicePixelRatio());
}

void TImage::mouseMoveEvent(QMouseEvent* event) {
  QLabel::mouseMoveEvent(event);
  if (OnMouseMove) OnMouseMove();
}

TStatusBar::TStatusBar(std::initializer_list<int> panelWidths, QWidget* parent)
    : QStatusBar(parent) {
  setSizeGripEnabled(false);
  int index = 0;
  // With an empty list, last is -1 and no panel is made.
  const int last = static_cast<int>(panelWidths.size()) - 1;
  for (const int width : panelWidths) {
    auto* panel = new QLabel(this);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setMinimumWidth(width);
    // The last panel is stretched over what is left of the bar.
    addWidget(panel, index == last ? 1 : 0);
    panels_.append(panel);
    ++index;
  }
}

void TStatusBar::SetPanelText(int panel, const QString& text) {
  if (panel < 0 || panel >= panels_.size()) return;
  panels_[panel]->setText(text);
}

QString TStatusBar::PanelText(int panel) const {
  if (panel < 0 || panel >= panels_.size()) return {};
  return panels_[panel]->text();
}

QLabel* TStatusBar::Panel(int panel) const {
  if (panel < 0 || panel >= panels_.size()) return nullptr;
  return panels_[panel];
}

void TStatusBar::ReservePanelText(int panel, const QString& text) {
  QLabel* label = Panel(panel);
  if (label == nullptr) return;
  // A negative indent counts as zero.
  const int needed = label->fontMetrics().horizontalAdvance(text) + 2 * label->frameWidth() +
                     2 * label->margin() + std::max(label->indent(), 0);
  // Takes the larger of the old and new minimum, so reserving a shorter text never narrows the
  // panel.
  label->setMinimumWidth(std::max(label->minimumWidth(), needed));
}

TListView::TListView(std::initializer_list<Column> columns, QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSortingEnabled(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setColumnCount(static_cast<int>(columns.size()));
  QStringList captions;
  int index = 0;
  for (const Column& c : columns) {
    captions << c.Caption;
    alignments_ << c.Alignment;
    // alignments_ and leastWidths_ get one entry per column, which is what AddItem and FitColumns
    // index by column number.
    leastWidths_ << c.Width;
    if (c.Width >= 0) setColumnWidth(index, c.Width);
    ++index;
  }
  setHeaderLabels(captions);
  header()->setSectionsMovable(false);
  header()->setStretchLastSection(false);
  for (int i = 0; i < alignments_.size(); ++i) {
    headerItem()->setTextAlignment(i, alignments_[i] | Qt::AlignVCenter);
  }
}

int TListView::AddItem(const QString& caption, const QStringList& subItems) {
  auto* item = new QTreeWidgetItem(this);
  for (int i = 0; i < columnCount(); ++i) {
    item->setTextAlignment(i, alignments_[i] | Qt::AlignVCenter);
  }
  item->setText(0, caption);
  // Sub-items beyond the last column are dropped.
  for (int i = 0; i < subItems.size() && i + 1 < columnCount(); ++i)
    item->setText(i + 1, subItems[i]);
  return topLevelItemCount() - 1;
}

QString TListView::Text(int row, int column) const {
  const QTreeWidgetItem* item = topLevelItem(row);
  if (item == nullptr || column < 0 || column >= columnCount()) return {};
  return item->text(column);
}

void TListView::SetText(int row, int column, const QString& text) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (item == nullptr || column < 0 || column >= columnCount()) return;
  // An unchanged text leaves the item untouched.
  if (item->text(column) != text) item->setText(column, text);
}

int TListView::FitColumns(const QList<QStringList>& samples) {
  // The margins an item view keeps on either side of a cell's text.
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  const QFontMetrics fm(font());
  int total = 0;
  for (int c = 0; c < columnCount(); ++c) {
    // Columns built with width -1 keep their current width but still count toward the total.
    if (leastWidths_[c] >= 0) {
      int width = std::max(leastWidths_[c], header()->sectionSizeHint(c));
      for (int row = 0; row < topLevelItemCount(); ++row)
        width = std::max(width, fm.horizontalAdvance(topLevelItem(row)->text(c)) + 2 * margin);
      if (c < samples.size()) {
        for (const QString& text : samples[c])
          width = std::max(width, fm.horizontalAdvance(text) + 2 * margin);
      }
      setColumnWidth(c, width);
    }
    total += columnWidth(c);
  }
  // Adds both frame edges and one scroll bar's width to the column sum.
  return total + 2 * frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

void FitFormToLayout(QWidget& form, QSize least) {
  QLayout* layout = form.layout();
  QSize size = least;
  if (layout != nullptr) {
    // Activating first brings the layout's hints up to date with its children.
    layout->activate();
    // expandedTo takes the larger value in each dimension separately, so width and height can come
    // from different sources.
    size = size.expandedTo(layout->totalSizeHint()).expandedTo(layout->totalMinimumSize());
  }
  // A fixed size also stops the user from resizing the form.
  form.setFixedSize(size);
}

void GrowFormToLayout(QWidget& form) {
  // Passing the current size as the least size is what keeps the form from shrinking.
  FitFormToLayout(form, form.size());
}

QHBoxLayout* RightButtonRow(std::initializer_list<QPushButton*> buttons, QSize least) {
  auto* row = new QHBoxLayout;
  // The stretch placed before the buttons pushes them to the right end of the row.
  row->addStretch();
  for (QPushButton* button : buttons) {
    button->setMinimumSize(least);
    row->addWidget(button);
  }
  return row;
}

void FitWrappedLabel(QLabel& label, int width) {
  // Word wrap is switched on first so that heightForWidth returns the wrapped height.
  label.setWordWrap(true);
  label.setMinimumSize(width, label.heightForWidth(width));
}

}  // namespace cls::ui
