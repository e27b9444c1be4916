/*
 * Keeps the whole text and works out the shortened one from the current width whenever it is
 * asked. Painting, elided() and the tooltip all go through shown_text, so they agree. Texts must
 * be set with SetFullText, because painting reads full_ and not QLabel's own text.
 */
#include "gui/widgets/eliding_label.h"

#include <QPainter>
#include <QResizeEvent>
#include <QStyle>

namespace portlyn::gui {

ElidingLabel::ElidingLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
  // Ignored lets a layout go below the size hint; plain text keeps markup characters measured and
  // drawn as they are.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setTextFormat(Qt::PlainText);
}

void ElidingLabel::SetFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  // QLabel keeps the whole text too: accessibility and findChild-based reads see it.
  setText(text);
  UpdateTip();
  update();
}

QString ElidingLabel::shown_text() const {
  return fontMetrics().elidedText(full_, mode_, contentsRect().width());
}

QSize ElidingLabel::minimumSizeHint() const {
  const QSize full = QLabel::minimumSizeHint();
  // Room for three ellipses is the least width asked for.
  return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, full.height());
}

QSize ElidingLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return QSize(fontMetrics().horizontalAdvance(full_) + m.left() + m.right() + 2,
               QLabel::sizeHint().height());
}

void ElidingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                        shown_text(), foregroundRole());
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // A new width can start or end the cutting, so the tooltip follows.
  UpdateTip();
}

void ElidingLabel::UpdateTip() { setToolTip(elided() ? full_ : QString()); }

}  // namespace portlyn::gui
