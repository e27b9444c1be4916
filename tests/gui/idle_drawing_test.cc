// What the window draws while nothing happens but the clock: cards out of sight keep
// their new figures until they are scrolled into sight, and the window's shadow is
// made once per size rather than with every repaint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "gui/gui_world.h"
#include "gui/pages/cards_page.h"
#include "gui/pages/mapping_card.h"
#include "gui/widgets/drop_shadow.h"
#include "gui/widgets/eliding_label.h"
#include "support/fake_actions.h"

namespace portlyn::gui {
namespace {

void ShowCards(fakes::FakeActions& actions, int count, const std::string& running_time) {
  actions.own_model().Update(app::ViewId::kCards, [&](app::Views& v) {
    v.cards.rows.clear();
    for (int i = 0; i < count; ++i) {
      app::CardRow row;
      row.nnid = std::to_string(i);
      row.name = "m" + std::to_string(i);
      row.protocol = app::Protocol::kTcp;
      row.status = "已启动";
      row.badge = app::CardBadge::kRunning;
      v.cards.rows.push_back(row);
      app::CardNumbers n;
      n.online = "0 / 10";
      n.running_time = running_time;
      v.cards.numbers[row.nnid] = n;
    }
  });
}

QString RunningTime(MappingCard* card) {
  return card->findChild<ElidingLabel*>("cardRunning")->full_text();
}

TEST(IdleDrawingTest, CardsOutOfSightDrawTheirFiguresWhenScrolledIntoSight) {
  testing::App();
  fakes::FakeActions actions;
  ShowCards(actions, 30, "00:00:00:01");
  CardsPage page(actions, nullptr);
  page.resize(900, 500);
  page.show();
  page.Render();
  ASSERT_EQ(page.cards().size(), 30u);
  MappingCard* first = page.cards().front();
  MappingCard* last = page.cards().back();
  // Laid out: the last card is below the page's end.
  ASSERT_TRUE(testing::Eventually([&] {
    return last->y() > page.height() && last->isVisible() && last->visibleRegion().isEmpty();
  }));

  ShowCards(actions, 30, "00:00:00:03");
  page.Render();
  EXPECT_EQ(RunningTime(first), "00:00:00:03");
  EXPECT_TRUE(first->drawn());
  // The last card is scrolled away: it keeps its figures for later.
  EXPECT_EQ(RunningTime(last), "00:00:00:01");
  EXPECT_FALSE(last->drawn());

  QScrollBar* bar = page.findChild<QScrollArea*>("cardsScroll")->verticalScrollBar();
  bar->setValue(bar->maximum());
  EXPECT_TRUE(testing::Eventually([&] { return RunningTime(last) == "00:00:00:03"; }));
  EXPECT_TRUE(last->drawn());
  // A page that is not shown draws at once: nothing of it is on screen to defer to.
  page.hide();
  ShowCards(actions, 30, "00:00:00:05");
  page.Render();
  EXPECT_EQ(RunningTime(first), "00:00:00:05");
  EXPECT_EQ(RunningTime(last), "00:00:00:05");
}

TEST(IdleDrawingTest, TheShadowIsMadeOncePerSizeAndLeavesTheFrameClear) {
  testing::App();
  DropShadow shadow(QColor(0, 0, 0, 30), 50, 6);
  const QRect area(0, 0, 200, 120);
  const QRect frame = area.adjusted(8, 8, -8, -8);
  QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < 3; ++i) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    shadow.Paint(painter, area, frame, 1.0);
  }
  EXPECT_EQ(shadow.images_made(), 1);
  // Around the frame a faint shadow, fainter further out; beneath it nothing.
  const int near = qAlpha(image.pixel(7, 60));
  const int far = qAlpha(image.pixel(0, 60));
  EXPECT_GT(near, 0);
  EXPECT_LT(far, near);
  EXPECT_LT(near, 30);
  EXPECT_EQ(qAlpha(image.pixel(100, 60)), 0);
  QImage bigger(QSize(300, 120), QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&bigger);
  shadow.Paint(painter, QRect(0, 0, 300, 120), QRect(8, 8, 284, 104), 1.0);
  EXPECT_EQ(shadow.images_made(), 2);
}

}  // namespace
}  // namespace portlyn::gui
