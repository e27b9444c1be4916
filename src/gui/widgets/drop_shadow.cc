/*
 * Paints a frame's shadow from a stored image, which Make renders again only when the area, the
 * frame or the pixel ratio differs from the last one. Make blurs a rounded shape through a
 * temporary graphics scene, then cuts the shape out of the result. All rectangles are in logical
 * units; the images hold device pixels.
 */
#include "gui/widgets/drop_shadow.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace portlyn::gui {

DropShadow::DropShadow(QColor colour, qreal blur_radius, qreal corner_radius)
    : colour_(colour), blur_radius_(blur_radius), corner_radius_(corner_radius) {}

void DropShadow::Paint(QPainter& painter, const QRect& area, const QRect& frame,
                       qreal pixel_ratio) {
  if (frame.isEmpty() || area.isEmpty()) return;
  if (image_.isNull() || image_area_ != area || image_frame_ != frame ||
      image_.devicePixelRatio() != pixel_ratio) {
    Make(area, frame, pixel_ratio);
  }
  painter.drawImage(area.topLeft(), image_);
}

void DropShadow::Make(const QRect& area, const QRect& frame, qreal pixel_ratio) {
  // The frame's shape, opaque, blurred by the same filter a drop shadow effect uses.
  QPixmap shape(frame.size() * pixel_ratio);
  // With the ratio set, painting goes on in logical units: a 100 x 50 frame at ratio 2 has 200 x
  // 100 pixels.
  shape.setDevicePixelRatio(pixel_ratio);
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(frame.size())), corner_radius_,
                        corner_radius_);
    p.fillPath(path, Qt::black);
  }
  QGraphicsScene scene;
  // The scene takes ownership of the item and the item of the effect, so both go with the scene at
  // the end of the function.
  auto* item = new QGraphicsPixmapItem(shape);
  auto* effect = new QGraphicsDropShadowEffect;
  effect->setColor(colour_);
  effect->setBlurRadius(blur_radius_);
  effect->setOffset(0, 0);
  item->setGraphicsEffect(effect);
  scene.addItem(item);

  image_ = QImage(area.size() * pixel_ratio, QImage::Format_ARGB32_Premultiplied);
  image_.setDevicePixelRatio(pixel_ratio);
  image_.fill(Qt::transparent);
  {
    QPainter p(&image_);
    const QRectF target(QPointF(0, 0), QSizeF(area.size()));
    // The shape lies at the scene's origin, so the area is shifted into the frame's coordinates:
    // with the area at (0,0) and the frame at (20,20) the source starts at (-20,-20). Source and
    // target are equal in size, so nothing is scaled.
    const QRectF source(QPointF(area.topLeft() - frame.topLeft()), QSizeF(area.size()));
    scene.render(&p, target, source, Qt::IgnoreAspectRatio);
    // Beneath the frame nothing shows: the shape itself is cut out, only the shadow
    // around it stays.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.drawPixmap(QPointF(frame.topLeft() - area.topLeft()), shape);
  }
  image_area_ = area;
  image_frame_ = frame;
  ++images_made_;
}

}  // namespace portlyn::gui
