// MappingCard: one mapping as a card: protocol icon, name, the line text, the
// display status, the option badges, the live figures and the row menu (the menu
// button or a right click). The placeholder "映射数据生成中" shows until the card's
// figures are first drawn. UI thread only.
#pragma once

#include <QFrame>
#include <string>

#include "app/ui_model.h"

class QLabel;
class QToolButton;

namespace portlyn::gui {

class ElidingLabel;

class MappingCard : public QFrame {
  Q_OBJECT

 public:
  explicit MappingCard(QWidget* parent);

  // numbers is null until the card board drew this mapping.
  void Show(int row, const app::CardRow& card, const app::CardNumbers* numbers, bool dark);
  int row() const { return row_; }

 signals:
  // The row menu is asked for at a global position.
  void menuRequested(int row, QPoint at);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QLabel* Badge(const char* name);
  void SetText(QLabel* label, const QString& text);
  void SetText(ElidingLabel* label, const QString& text);
  void SetStyle(QWidget* widget, const QString& style);

  int row_ = -1;
  std::string shown_protocol_;
  QLabel* icon_ = nullptr;
  ElidingLabel* name_ = nullptr;
  ElidingLabel* line_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QWidget* body_ = nullptr;
  QLabel* access_ = nullptr;
  QLabel* compress_ = nullptr;
  QLabel* encrypt_ = nullptr;
  QLabel* auto_ = nullptr;
  QLabel* bandwidth_ = nullptr;
  ElidingLabel* online_ = nullptr;
  ElidingLabel* traffic_ = nullptr;
  ElidingLabel* speed_ = nullptr;
  ElidingLabel* running_ = nullptr;
  QToolButton* menu_ = nullptr;
};

// "待启动" / "启动中" / "重连中" / "已启动" as a coloured badge style.
QString StatusStyle(app::CardBadge badge, bool dark);
// An option badge styled on or off.
QString OptionStyle(bool on, bool dark);

}  // namespace portlyn::gui
