// The few controls whose class-library behaviour Qt Widgets lacks: labels and images that
// report clicks and mouse moves, a status bar of panels, a report-style list view with
// per-column alignment, and the sizing of forms whose geometry is given at a small font but
// must hold the desktop's. Everything else is used from Qt directly. Main thread only.
#pragma once

#include <QLabel>
#include <QList>
#include <QStatusBar>
#include <QString>
#include <QTreeWidget>
#include <QSize>
#include <functional>
#include <initializer_list>

class QHBoxLayout;
class QPushButton;

namespace cls::ui {

// Tells a click (left button pressed and released inside the control) from the mouse events of
// a control.
class TClickTracker {
 public:
  void Press(const QMouseEvent& event);
  // True when this release ends a click on a control of `area`.
  bool Release(const QMouseEvent& event, const QRect& area);

 private:
  bool pressed_ = false;
};

// A label that reports a left click (press and release inside it) and every mouse move over
// it, with or without a button held.
class TLabel : public QLabel {
 public:
  explicit TLabel(const QString& caption, QWidget* parent = nullptr);

  std::function<void()> OnClick;
  // Runs on a click: calls OnClick when set. A derived label adds to it.
  virtual void Click();
  std::function<void()> OnMouseMove;

  // The font's underline, the one style the programs switch.
  void SetUnderlined(bool on);
  bool Underlined() const { return font().underline(); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  TClickTracker click_;
};

// A picture, sized to it, that reports mouse moves.
class TImage : public QLabel {
 public:
  explicit TImage(QWidget* parent = nullptr);
  void SetPicture(const QPixmap& picture);  // resizes the control to the picture

  std::function<void()> OnMouseMove;

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
};

// A status bar made of sunken panels, each showing one text. A panel is as wide as its width
// given at construction, wider when its text needs more (the last one takes what is left). No
// size grip.
class TStatusBar : public QStatusBar {
 public:
  TStatusBar(std::initializer_list<int> panelWidths, QWidget* parent = nullptr);
  int PanelCount() const { return static_cast<int>(panels_.size()); }
  // Out-of-range panels are ignored (set) or read as "" (get).
  void SetPanelText(int panel, const QString& text);
  QString PanelText(int panel) const;
  // The panel's control; null when out of range.
  QLabel* Panel(int panel) const;
  // Keeps the panel at least as wide as `text` needs, so that texts up to that one show whole
  // without the bar changing its size.
  void ReservePanelText(int panel, const QString& text);

 private:
  QList<QLabel*> panels_;  // children of the bar
};

// A list view in report style: a header of columns, one row per item, caption in column 0 and
// sub-items in the others; not editable, not sortable, whole rows selected.
class TListView : public QTreeWidget {
 public:
  struct Column {
    QString Caption;
    int Width = -1;  // -1: Qt's default; else the least width (see FitColumns)
    Qt::Alignment Alignment = Qt::AlignLeft;
  };
  TListView(std::initializer_list<Column> columns, QWidget* parent = nullptr);

  // Appends a row; missing sub-items are empty. Returns its index.
  int AddItem(const QString& caption, const QStringList& subItems = {});
  int RowCount() const { return topLevelItemCount(); }
  // Column 0 is the caption. Out-of-range cells are ignored (set) or read as "" (get).
  QString Text(int row, int column) const;
  void SetText(int row, int column, const QString& text);

  // Makes each column with a width as wide as its header, its cells and `samples` (texts the
  // column will show later) need, and no narrower than its width. Returns the width the view
  // needs to show all columns beside a vertical scroll bar.
  int FitColumns(const QList<QStringList>& samples = {});

 private:
  QList<Qt::Alignment> alignments_;
  QList<int> leastWidths_;
};

// Fixes a form's size to what its layout asks for, and no smaller than `least`: the form's own
// size at the platform's small font, grown with the desktop's font.
void FitFormToLayout(QWidget& form, QSize least);

// Grows a form fitted by FitFormToLayout where its layout now needs more (a text set since is
// longer); it never shrinks.
void GrowFormToLayout(QWidget& form);

// A row that holds `buttons` at its right end, each at least `least` big.
QHBoxLayout* RightButtonRow(std::initializer_list<QPushButton*> buttons, QSize least);

// A word-wrapped label at least `width` wide and as tall as its text needs at that width.
void FitWrappedLabel(QLabel& label, int width);

}  // namespace cls::ui
