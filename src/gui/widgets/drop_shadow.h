// DropShadow: the soft shadow around a frame inside a translucent window, painted by
// the window beneath the frame from an image made once per frame size. A graphics
// effect on the frame would instead render the whole frame again and blur it on
// every repaint of anything inside it (a label whose figure changed), which is most
// of what an idle window would spend. UI thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

class QPainter;

namespace portlyn::gui {

class DropShadow {
 public:
  DropShadow(QColor colour, qreal blur_radius, qreal corner_radius);

  // Paints the shadow of a frame at `frame` (in the painter's coordinates) into
  // `area` (the window's rect), within the painter's clip.
  void Paint(QPainter& painter, const QRect& area, const QRect& frame, qreal pixel_ratio);
  // Times the shadow image was made (a new frame size or pixel ratio).
  int images_made() const { return images_made_; }

 private:
  void Make(const QRect& area, const QRect& frame, qreal pixel_ratio);

  const QColor colour_;
  const qreal blur_radius_;
  const qreal corner_radius_;
  QImage image_;
  QRect image_area_;
  QRect image_frame_;
  int images_made_ = 0;
};

}  // namespace portlyn::gui
