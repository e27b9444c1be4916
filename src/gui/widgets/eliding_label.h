// ElidingLabel: a one-line label that never clips its text: what does not fit its
// width is elided with "…", and the whole text is then its tooltip. It asks for the
// width of its whole text but takes less, so a layout can shrink it. UI thread only.
#pragma once

#include <QLabel>

namespace portlyn::gui {

class ElidingLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidingLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideRight);

  // The whole text; what is shown follows the width.
  void SetFullText(const QString& text);
  const QString& full_text() const { return full_; }
  // What the label shows now, and whether it had to cut.
  QString shown_text() const;
  bool elided() const { return shown_text() != full_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateTip();

  QString full_;
  const Qt::TextElideMode mode_;
};

}  // namespace portlyn::gui
