// Whether the texts of a window fit their controls at the fonts the controls have: for a test
// that shows a form at the desktop's font and at a larger one. Main thread only.
#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

namespace dral_test {

// The texts of `window`'s visible controls that do not fit, one line each ("QLabel "Device":
// needs 57 x 17, has 52 x 21"). Checked: labels (word-wrapped ones on every line), push,
// check and radio buttons, group box titles, tab bars, the columns of tree and list views
// (each at least as wide as its header and its longest cell, and all of them inside the view
// when it has no horizontal scroll bar); each of these also lies inside every parent up to
// the window. Empty when everything fits.
std::vector<std::string> TextsThatDoNotFit(const QWidget& window);

// The application's font for the life of the object; widgets made meanwhile take it.
class ScopedApplicationFont {
 public:
  explicit ScopedApplicationFont(const QFont& font);
  ~ScopedApplicationFont();
  ScopedApplicationFont(const ScopedApplicationFont&) = delete;
  ScopedApplicationFont& operator=(const ScopedApplicationFont&) = delete;

 private:
  QFont saved_;
};

// The larger of the two fonts a form is tested at: a desktop's 12 point sans-serif.
QFont LargeDesktopFont();

// Saves the widget's rendering as `dir`/`name` (the folder is made) and returns it.
QImage SaveScreenshot(QWidget& widget, const QString& dir, const QString& name);

}  // namespace dral_test
