/*
 * Shows one log box and keeps its place by two values: the box's generation and the length already
 * shown. Render copies the unseen text under the model's read, then touches the widget afterwards.
 * ShowBox resets the generation to force a full redraw.
 */
#include "gui/pages/log_boxes.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "gui/text.h"

namespace portlyn::gui {

LogBoxes::LogBoxes(const app::UiModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("logBoxes");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  view_ = new QPlainTextEdit(this);
  view_->setObjectName("logView");
  view_->setReadOnly(true);
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  column->addWidget(view_);
}

void LogBoxes::ShowBox(int box) {
  // Out-of-range numbers, such as 0, select the last box.
  if (box < 1 || box > app::kLogBoxCount) box = app::kLogBoxCount;
  if (box != box_) generation_ = ~0ull;
  box_ = box;
  Render();
}

void LogBoxes::Render() {
  const auto [text, generation] = model_.Read([this](const app::Views& v) {
    const app::LogBox& b = v.logs.boxes[box_ - 1];
    // Only what this view has not shown yet is copied out of the model.
    const std::size_t from = b.generation == generation_ && length_ <= b.text.size() ? length_ : 0;
    return std::pair(b.text.substr(from), b.generation);
  });
  QScrollBar* bar = view_->verticalScrollBar();
  // Taken before the text grows, because growth raises the maximum; a reader who has scrolled up
  // is left there.
  const bool at_end = bar->value() == bar->maximum();
  if (generation != generation_) {
    view_->setPlainText(Q(text).remove(QLatin1Char('\r')));
    length_ = text.size();
  } else if (!text.empty()) {
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(Q(text).remove(QLatin1Char('\r')));
    // Counts the model's bytes, carriage returns included: "ab\r\n" adds 4 though 3 characters are
    // shown.
    length_ += text.size();
  }
  generation_ = generation;
  if (at_end) bar->setValue(bar->maximum());
}

}  // namespace portlyn::gui
