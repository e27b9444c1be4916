// QrPicture: a QR symbol drawn from a text (a payment or face-check address),
// dark modules on white with a quiet zone, scaled to whole pixels per module; an
// empty or unencodable text draws nothing. UI thread only.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "app/qr_code.h"

namespace portlyn::gui {

class QrPicture : public QWidget {
  Q_OBJECT

 public:
  explicit QrPicture(QWidget* parent = nullptr);
  // Encodes anew only when the text changed.
  void SetText(const std::string& text);
  bool HasSymbol() const { return code_.has_value(); }
  QSize sizeHint() const override { return {180, 180}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string text_;
  std::optional<app::QrCode> code_;
};

}  // namespace portlyn::gui
