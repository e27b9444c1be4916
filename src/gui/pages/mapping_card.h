// MappingCard: one mapping as a card: protocol icon, name, the line text, the
// display status, the option badges, the live figures and the row menu (the menu
// button or a right click). The placeholder "映射数据生成中" shows until the card's
// figures are first drawn. A card scrolled out of sight keeps what it was given and
// draws it when it comes into sight; a card given what it shows already does
// nothing. UI thread only.
#pragma once

#include <QFrame>
#include <optional>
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
  // Draws what the card was last given if it has not drawn it and is in sight now
  // (after a scroll, a resize or a page change).
  void CatchUp();
  int row() const { return row_; }
  // Whether the card shows what it was last given.
  bool drawn() const { return drawn_ == given_; }

 signals:
  // The row menu is asked for at a global position.
  void menuRequested(int row, QPoint at);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  // A card that moves, grows or appears may come into sight.
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* Badge(const char* name);
  void SetText(QLabel* label, const QString& text);
  void SetText(ElidingLabel* label, const QString& text);
  void SetStyle(QWidget* widget, const QString& style);

  // What a card shows: its row's fields and, once drawn by the board, its figures.
  struct Content {
    app::CardRow card;
    std::optional<app::CardNumbers> numbers;
    bool dark = false;
    bool operator==(const Content&) const = default;
  };
  // Out of sight: inside a shown window but scrolled away.
  bool OutOfSight() const;
  void Draw();

  int row_ = -1;
  std::optional<Content> given_;
  std::optional<Content> drawn_;
  std::optional<app::Protocol> shown_protocol_;  // none until the first card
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
