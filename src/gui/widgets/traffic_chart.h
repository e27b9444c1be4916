// TrafficChart: the traffic history as a picture: for each day a group of bars,
// one per mapping (its line and protocol), in bytes, with a legend and a scale in
// KB/MB/GB, drawn in the theme's colours. UI thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <map>
#include <vector>

namespace portlyn::gui {

struct Palette;

class TrafficChart : public QWidget {
  Q_OBJECT

 public:
  struct Day {
    QString date;                         // "MM-DD"
    std::map<QString, qint64> by_series;  // mapping -> bytes
  };

  explicit TrafficChart(QWidget* parent = nullptr);
  void SetDays(std::vector<Day> days);
  void SetColours(const Palette& palette);
  const std::vector<Day>& days() const { return days_; }
  QSize sizeHint() const override { return {640, 260}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<Day> days_;
  QColor text_ = Qt::black;
  QColor grid_ = Qt::lightGray;
  QColor accent_ = QColor(0x2f, 0x80, 0xed);
};

}  // namespace portlyn::gui
