// LogBoxes: one of the ten log boxes of the UI model in a read-only text view. It
// appends what lies beyond the length it last showed and redraws the whole text only
// when the box was emptied or replaced. UI thread only.
#pragma once

#include <QWidget>
#include <cstdint>

#include "app/ui_model.h"

class QPlainTextEdit;
class QPushButton;

namespace portlyn::gui {

class LogBoxes : public QWidget {
  Q_OBJECT

 public:
  LogBoxes(const app::UiModel& model, QWidget* parent);

  // Box 1..10.
  void ShowBox(int box);
  int box() const { return box_; }
  void Render();
  QPlainTextEdit* view() const { return view_; }

 private:
  const app::UiModel& model_;
  QPlainTextEdit* view_ = nullptr;
  int box_ = app::kLogBoxCount;
  std::uint64_t generation_ = ~0ull;
  std::size_t length_ = 0;
};

}  // namespace portlyn::gui
