// CardsPage: every mapping of the table as a card in a scrolling grid (no fixed
// number of slots), with the counts "（rows / maxnat）" and "online / maxnat 条" and
// each card's row menu; Delete on the focused card deletes it (asking first).
// Redrawn when the cards or the user view change. UI thread.
#pragma once

#include <QWidget>
#include <vector>

#include "app/user_actions.h"

class QGridLayout;
class QLabel;
class QMenu;
class QScrollArea;

namespace portlyn::gui {

class MappingCard;

class CardsPage : public QWidget {
  Q_OBJECT

 public:
  CardsPage(app::UserActions& actions, QWidget* parent);

  void Render();
  // The row menu as it would open for a row (tests and the screenshots); its actions
  // act on that row's mapping, wherever the list has moved it meanwhile.
  QMenu* BuildMenu(int row);
  const std::vector<MappingCard*>& cards() const { return cards_; }
  // Cards a row now: as many as fit whole, at most three.
  int columns() const { return columns_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void consoleRequested();

 private:
  void OpenMenu(int row, QPoint at);
  void DeleteFocusedCard();
  int ColumnsFor(int width) const;
  void Reflow();

  app::UserActions& actions_;
  QLabel* count_ = nullptr;
  QLabel* online_ = nullptr;
  QLabel* empty_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  int columns_ = 3;
  std::size_t laid_out_ = 0;
  std::vector<MappingCard*> cards_;
};

}  // namespace portlyn::gui
