/*
 * Renders a widget into an image and saves widget screenshots into the directory configured for
 * the build.
 */
#include "ComportUiTestUtil.h"

#include <gtest/gtest.h>

#include <QPainter>

#include "testsupport/WidgetFit.h"

namespace comport_test {

QImage Render(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  // A transparent fill keeps any area the widget does not paint transparent.
  image.fill(Qt::transparent);
  // Only DrawChildren is passed, without DrawWindowBackground, so the window background is not
  // painted into the image.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

QImage Shoot(QWidget& widget, const QString& name) {
  // Returns the image that the shared helper saves under the build's screenshot directory.
  return dral_test::SaveScreenshot(widget, DRAL_SCREENSHOT_DIR, name);
}

}  // namespace comport_test
