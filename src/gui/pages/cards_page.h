// CardsPage: every mapping of the table as a card in a scrolling grid (no fixed
// number of slots), with the counts "（rows / maxnat）" and "online / maxnat 条",
// each card's row menu, Delete on the focused card (asking first), and
// "导出映射" / "导入映射" (a mapping file chosen in a file dialog; the import runs on
// a thread of the page, stopped and joined when the page goes, and its report comes
// as a message box). Redrawn when the cards or the user view change; a card out of
// sight draws its new figures when it is scrolled into sight. UI thread.
#pragma once

#include <QWidget>
#include <functional>
#include <thread>
#include <vector>

#include "app/user_actions.h"

class QGridLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;

namespace portlyn::gui {

class MappingCard;

class CardsPage : public QWidget {
  Q_OBJECT

 public:
  CardsPage(app::UserActions& actions, QWidget* parent);
  ~CardsPage() override;

  // The file dialogs ("" when cancelled); tests put their own in.
  using PathPicker = std::function<QString(QWidget* parent)>;
  void SetPathPickers(PathPicker save, PathPicker open);
  // "导出映射" and "导入映射" as their buttons do them.
  void ExportMappings();
  void ImportMappings();
  // The text of an import's report box.
  static QString ReportText(const app::ImportReport& report);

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
  void Inform(const QString& text);
  void ImportDone(const app::ImportReport& report);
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
  QPushButton* import_ = nullptr;
  PathPicker save_path_;
  PathPicker open_path_;
  std::jthread import_thread_;
};

}  // namespace portlyn::gui
