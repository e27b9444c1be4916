#include "gui/pages/cards_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "gui/pages/mapping_card.h"
#include "gui/text.h"

namespace portlyn::gui {
namespace {
constexpr int kColumns = 3;
}

CardsPage::CardsPage(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("cardsPage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  auto* head = new QHBoxLayout;
  auto* title = new QLabel("我的映射", this);
  title->setStyleSheet("font-size:14pt;font-weight:bold;");
  count_ = new QLabel(this);
  count_->setObjectName("cardsCount");
  online_ = new QLabel(this);
  online_->setObjectName("cardsOnline");
  online_->setProperty("muted", true);
  online_->setToolTip("已连接节点的映射 / 可创建映射数量");
  head->addWidget(title);
  head->addWidget(count_);
  head->addStretch(1);
  head->addWidget(online_);
  auto* add = new QPushButton("添加映射", this);
  add->setObjectName("addMappingButton");
  connect(add, &QPushButton::clicked, this, [this] { actions_.OpenEditor({}); });
  head->addSpacing(12);
  head->addWidget(add);
  column->addLayout(head);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("cardsScroll");
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget(scroll);
  inner->setObjectName("cardsInner");
  inner->setAttribute(Qt::WA_TranslucentBackground);
  grid_ = new QGridLayout(inner);
  grid_->setSpacing(14);
  grid_->setAlignment(Qt::AlignTop);
  empty_ = new QLabel("还没有映射", inner);
  empty_->setObjectName("cardsEmpty");
  empty_->setProperty("muted", true);
  empty_->setAlignment(Qt::AlignCenter);
  grid_->addWidget(empty_, 0, 0, 1, kColumns);
  scroll->setWidget(inner);
  column->addWidget(scroll, 1);
}

void CardsPage::Render() {
  const auto [cards, dark] = actions_.model().Read(
      [](const app::Views& v) { return std::pair(v.cards, v.main.dark_mode); });
  count_->setText(Q(cards.count_text));
  online_->setText(Q(cards.online_text));
  empty_->setVisible(cards.rows.empty());
  while (cards_.size() < cards.rows.size()) {
    auto* card = new MappingCard(grid_->parentWidget());
    const int i = static_cast<int>(cards_.size());
    grid_->addWidget(card, 1 + i / kColumns, i % kColumns);
    connect(card, &MappingCard::menuRequested, this, &CardsPage::OpenMenu);
    cards_.push_back(card);
  }
  while (cards_.size() > cards.rows.size()) {
    delete cards_.back();
    cards_.pop_back();
  }
  for (std::size_t i = 0; i < cards.rows.size(); ++i) {
    auto it = cards.numbers.find(cards.rows[i].nnid);
    cards_[i]->Show(static_cast<int>(i), cards.rows[i],
                    it == cards.numbers.end() ? nullptr : &it->second, dark);
  }
}

QMenu* CardsPage::BuildMenu(int row) {
  auto* menu = new QMenu(this);
  menu->setObjectName("rowMenu");
  const std::string nnid = actions_.model().Read([row](const app::Views& v) {
    return row >= 0 && row < static_cast<int>(v.cards.rows.size()) ? v.cards.rows[row].nnid
                                                                   : std::string();
  });
  for (const app::MenuEntry& entry : actions_.MenuOf(nnid)) {
    QAction* action = menu->addAction(Q(entry.caption).trimmed());
    const int code = entry.code;
    connect(action, &QAction::triggered, this, [this, code, nnid] {
      actions_.RowAction(code, nnid);
      if (code == app::kConsole) emit consoleRequested();
    });
  }
  return menu;
}

void CardsPage::OpenMenu(int row, QPoint at) {
  QMenu* menu = BuildMenu(row);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (menu->isEmpty()) {
    delete menu;
    return;
  }
  menu->popup(at);
}

}  // namespace portlyn::gui
