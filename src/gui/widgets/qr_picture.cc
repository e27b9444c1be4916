/*
 * Encodes a text once when it changes and draws the stored symbol at each repaint, centred in the
 * widget.
 */
#include "gui/widgets/qr_picture.h"

#include <QPainter>

namespace portlyn::gui {

QrPicture::QrPicture(QWidget* parent) : QWidget(parent) { setMinimumSize(140, 140); }

void QrPicture::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  code_ = app::QrCode::Encode(text);
  setToolTip(QString::fromStdString(text));
  update();
}

void QrPicture::paintEvent(QPaintEvent*) {
  if (!code_) return;
  constexpr int kQuiet = 4;
  const int modules = code_->size() + 2 * kQuiet;
  const int side = std::min(width(), height());
  // Whole pixels keep the modules equally large: 21 modules plus 8 quiet ones make 29, so a side
  // of 180 gives 6 pixels each, 174 drawn and a 3 pixel margin.
  const int unit = std::max(1, side / modules);
  const int drawn = unit * modules;
  const QPoint origin((width() - drawn) / 2, (height() - drawn) / 2);
  QPainter p(this);
  p.fillRect(QRect(origin, QSize(drawn, drawn)), Qt::white);
  for (int y = 0; y < code_->size(); ++y) {
    for (int x = 0; x < code_->size(); ++x) {
      if (!code_->Dark(x, y)) continue;
      p.fillRect(origin.x() + (x + kQuiet) * unit, origin.y() + (y + kQuiet) * unit, unit, unit,
                 Qt::black);
    }
  }
}

}  // namespace portlyn::gui
