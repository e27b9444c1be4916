/*
 * Draws grouped bars per day with a legend and a scale. The setters only store their data and ask
 * for a repaint; paintEvent works out names, peak and layout anew from days_. The sorted list of
 * series names ties everything together, since a name's index gives its colour, its place in the
 * legend and its place in each group.
 */
#include "gui/widgets/traffic_chart.h"

#include <QPainter>
#include <algorithm>
#include <set>

#include "gui/theme.h"

namespace portlyn::gui {
namespace {

QString BytesText(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  // Stops at the last unit: 500 gives "500 B", 1536 gives "1.5 KB", and 2048 TB stays "2048.0 TB".
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return QString::number(bytes, 'f', u == 0 ? 0 : 1) + " " + units[u];
}

// A colour a series, turning round the hue from the theme's accent.
QColor SeriesColour(const QColor& accent, int i) {
  QColor c = accent.toHsv();
  // Steps of 67 degrees set neighbours well apart: from hue 216 the next are 283, 350 and 57. The
  // lower limits keep a pale or dark accent from giving colours that look alike.
  return QColor::fromHsv((c.hue() + i * 67) % 360, std::max(90, c.saturation()),
                         std::max(150, c.value()));
}

}  // namespace

TrafficChart::TrafficChart(QWidget* parent) : QWidget(parent) { setMinimumHeight(200); }

void TrafficChart::SetDays(std::vector<Day> days) {
  days_ = std::move(days);
  update();
}

void TrafficChart::SetColours(const Palette& palette) {
  text_ = QColor(palette.text);
  grid_ = QColor(palette.border);
  accent_ = QColor(palette.accent);
  update();
}

void TrafficChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  std::set<QString> names;
  qint64 top = 0;
  for (const Day& d : days_) {
    for (const auto& [name, bytes] : d.by_series) {
      names.insert(name);
      top = std::max(top, bytes);
    }
  }
  const std::vector<QString> series(names.begin(), names.end());
  const QFontMetrics fm(font());
  // The left margin is measured from a wide sample label, so the scale's texts fit beside the
  // plot.
  const int left = fm.horizontalAdvance("1023.9 MB") + 12;
  const int legend = series.empty() ? 0 : fm.height() + 8;
  // Below the plot one text line and 10 pixels remain for the dates: height 260 with a 16 pixel
  // font and a legend leaves 260 - 8 - 24 - 16 - 10 = 202.
  const QRect plot(left, 8 + legend, width() - left - 12, height() - 8 - legend - fm.height() - 10);
  if (plot.width() < 20 || plot.height() < 20) return;

  // The legend.
  int x = left;
  for (std::size_t i = 0; i < series.size(); ++i) {
    p.fillRect(x, 8, 12, fm.height() - 2, SeriesColour(accent_, static_cast<int>(i)));
    p.setPen(text_);
    p.drawText(x + 16, 8 + fm.ascent() - 1, series[i]);
    x += 16 + fm.horizontalAdvance(series[i]) + 16;
  }
  // The scale: four lines.
  const double scale = top > 0 ? static_cast<double>(top) : 1.0;
  // Runs from the base line to the peak in quarters: a peak of 4096 is labelled 0 B, 1.0 KB, 2.0
  // KB, 3.0 KB and 4.0 KB.
  for (int i = 0; i <= 4; ++i) {
    const int y = plot.bottom() - plot.height() * i / 4;
    p.setPen(grid_);
    p.drawLine(plot.left(), y, plot.right(), y);
    p.setPen(text_);
    p.drawText(QRect(0, y - fm.height() / 2, left - 6, fm.height()), Qt::AlignRight,
               BytesText(scale * i / 4));
  }
  if (days_.empty()) return;
  // A group of bars a day.
  const double slot = static_cast<double>(plot.width()) / static_cast<double>(days_.size());
  // Bars share 80 % of the day's slot: 100 pixels and four series give 20 each, starting 10 pixels
  // in. The least width is 2, as one pixel is left as a gap.
  const double bar = std::max(2.0, slot * 0.8 / std::max<std::size_t>(1, series.size()));
  for (std::size_t d = 0; d < days_.size(); ++d) {
    const double x0 = plot.left() + slot * static_cast<double>(d) + slot * 0.1;
    for (std::size_t i = 0; i < series.size(); ++i) {
      auto it = days_[d].by_series.find(series[i]);
      // A series without traffic that day leaves its place empty, so the others keep theirs.
      if (it == days_[d].by_series.end() || it->second <= 0) continue;
      const double h = plot.height() * static_cast<double>(it->second) / scale;
      p.fillRect(QRectF(x0 + bar * static_cast<double>(i), plot.bottom() - h, bar - 1, h),
                 SeriesColour(accent_, static_cast<int>(i)));
    }
    p.setPen(text_);
    p.drawText(
        QRectF(plot.left() + slot * static_cast<double>(d), plot.bottom() + 4, slot, fm.height()),
        Qt::AlignHCenter, days_[d].date);
  }
}

}  // namespace portlyn::gui
