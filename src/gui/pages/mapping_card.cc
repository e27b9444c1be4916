/*
 * Draws one mapping as a card: a head with icon, names, status and menu button, and below it
 * either a placeholder or the badges and figures. Show records the latest content in given_, and
 * Draw copies it to drawn_ and into the widgets. Between them stands OutOfSight, which puts the
 * drawing off; the next Show and the move, resize and show events call CatchUp to make up for it.
 * The button and the context menu both emit menuRequested with the row last given to Show.
 */
#include "gui/pages/mapping_card.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/icons.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets/eliding_label.h"

namespace portlyn::gui {

QString StatusStyle(app::CardBadge badge, bool dark) {
  const Palette& p = ThemePalette(dark);
  // Any badge other than running or reconnecting takes the idle colour.
  const QString colour = badge == app::CardBadge::kRunning        ? p.running
                         : badge == app::CardBadge::kReconnecting ? p.reconnecting
                                                                  : p.idle;
  return QString("color:white;background:%1;border-radius:9px;padding:1px 10px;").arg(colour);
}

QString OptionStyle(bool on, bool dark) {
  const Palette& p = ThemePalette(dark);
  // The single argument fills both %1 places, so text and border share the accent; an option that
  // is off takes separate text and border colours.
  return on ? QString("color:%1;border:1px solid %1;border-radius:4px;padding:1px 6px;")
                  .arg(p.accent)
            : QString("color:%1;border:1px solid %2;border-radius:4px;padding:1px 6px;")
                  .arg(p.muted, p.border);
}

MappingCard::MappingCard(QWidget* parent) : QFrame(parent) {
  setObjectName("card");
  // The width follows the grid; the badges' row is the narrowest a card can be, and
  // every other text is elided (the whole text in its tooltip).
  setFixedHeight(190);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 12, 10, 12);
  auto* head = new QHBoxLayout;
  icon_ = new QLabel(this);
  icon_->setObjectName("cardIcon");
  head->addWidget(icon_);
  auto* titles = new QVBoxLayout;
  name_ = new ElidingLabel(this);
  name_->setObjectName("cardName");
  name_->setStyleSheet("font-weight:bold;font-size:11pt;");
  line_ = new ElidingLabel(this, Qt::ElideMiddle);
  line_->setObjectName("cardLine");
  line_->setProperty("muted", true);
  titles->addWidget(name_);
  titles->addWidget(line_);
  head->addLayout(titles, 1);
  status_ = new QLabel(this);
  status_->setObjectName("cardStatus");
  status_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  head->addWidget(status_, 0, Qt::AlignTop);
  menu_ = new QToolButton(this);
  menu_->setObjectName("cardMenuButton");
  menu_->setIcon(Icons::Menu());
  menu_->setToolTip("映射操作");
  // The button carries only an icon, so this name is what a screen reader can announce.
  menu_->setAccessibleName("映射操作");
  head->addWidget(menu_, 0, Qt::AlignTop);
  column->addLayout(head);
  // row_ is read at the click, not when connecting, so a card reused for another row reports the
  // current one. The point is the button's lower left corner.
  connect(menu_, &QToolButton::clicked, this,
          [this] { emit menuRequested(row_, menu_->mapToGlobal(QPoint(0, menu_->height()))); });

  placeholder_ = new QLabel("映射数据生成中", this);
  placeholder_->setObjectName("cardPlaceholder");
  placeholder_->setAlignment(Qt::AlignCenter);
  placeholder_->setProperty("muted", true);
  column->addWidget(placeholder_, 1);

  // Placeholder and body occupy the same column with equal stretch; Draw keeps exactly one of them
  // visible.
  body_ = new QWidget(this);
  auto* body = new QVBoxLayout(body_);
  body->setContentsMargins(0, 4, 0, 0);
  auto* badges = new QHBoxLayout;
  access_ = Badge("badgeAccess");
  compress_ = Badge("badgeCompress");
  encrypt_ = Badge("badgeEncrypt");
  auto_ = Badge("badgeAuto");
  bandwidth_ = Badge("badgeBandwidth");
  compress_->setText("压缩数据");
  encrypt_->setText("加密数据");
  auto_->setText("自动映射");
  for (QLabel* b : {access_, compress_, encrypt_, auto_, bandwidth_}) badges->addWidget(b);
  badges->addStretch(1);
  body->addLayout(badges);
  auto* figures = new QGridLayout;
  const char* captions[] = {"在线连接", "使用流量", "实时速度", "运行时长"};
  // Addresses of the members, so the loop can create each label and store it in its field. The
  // three arrays run in parallel: index 1 joins "使用流量", traffic_ and "cardTraffic".
  ElidingLabel** values[] = {&online_, &traffic_, &speed_, &running_};
  const char* names[] = {"cardOnline", "cardTraffic", "cardSpeed", "cardRunning"};
  for (int i = 0; i < 4; ++i) {
    auto* caption = new QLabel(captions[i], body_);
    caption->setProperty("muted", true);
    *values[i] = new ElidingLabel(body_);
    (*values[i])->SetFullText("-");
    (*values[i])->setObjectName(names[i]);
    figures->addWidget(caption, 0, i);
    figures->addWidget(*values[i], 1, i);
  }
  body->addLayout(figures);
  column->addWidget(body_, 1);
}

// The badge starts as a child of the card and moves under body_ once its row is added to the
// body's layout, so hiding body_ hides it too.
QLabel* MappingCard::Badge(const char* name) {
  auto* b = new QLabel(this);
  b->setObjectName(name);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

void MappingCard::SetText(QLabel* label, const QString& text) {
  // A field is rewritten only when its text changes.
  if (label->text() != text) label->setText(text);
}

void MappingCard::SetText(ElidingLabel* label, const QString& text) { label->SetFullText(text); }

void MappingCard::SetStyle(QWidget* widget, const QString& style) {
  if (widget->styleSheet() != style) widget->setStyleSheet(style);
}

// A null numbers means that the figures are not there yet, and the card shows its placeholder.
void MappingCard::Show(int row, const app::CardRow& card, const app::CardNumbers* numbers,
                       bool dark) {
  // Set before the comparison, since equal content may arrive for a different row and the menu
  // must still name the right one.
  row_ = row;
  // Card and numbers are copied, so a drawing put off until later does not depend on the caller's
  // objects.
  Content next{card, numbers == nullptr ? std::nullopt : std::optional(*numbers), dark};
  if (given_ == next) {
    // Unchanged content may still be waiting from a time when the card was out of sight.
    if (!drawn()) CatchUp();
    return;
  }
  given_ = std::move(next);
  // Content skipped here stays in given_ and is replaced by newer content: three changes while
  // scrolled away end in one drawing, of the third.
  if (!OutOfSight()) Draw();
}

void MappingCard::CatchUp() {
  if (!drawn() && !OutOfSight()) Draw();
}

// A card that is not visible at all does not count as out of sight, so one filled before it is
// first shown is drawn straight away.
bool MappingCard::OutOfSight() const {
  // Only a card on screen costs a layout and a paint for a new figure (the running
  // time changes at every drawing); one scrolled away is drawn when it comes back.
  return isVisible() && visibleRegion().isEmpty();
}

void MappingCard::Draw() {
  drawn_ = given_;
  // Nothing to draw before the first Show; move, resize and show events can come earlier than
  // that.
  if (!drawn_) return;
  const app::CardRow& card = drawn_->card;
  // Points into drawn_, so it is good only until the next Draw replaces that copy.
  const app::CardNumbers* numbers = drawn_->numbers ? &*drawn_->numbers : nullptr;
  const bool dark = drawn_->dark;
  // The figures change every drawing, the rest seldom: an icon and a style sheet are
  // set again only when they change (each costs a render and a re-polish).
  if (card.protocol != shown_protocol_) {
    shown_protocol_ = card.protocol;
    icon_->setPixmap(Icons::Protocol(card.protocol).pixmap(40, 40));
    icon_->setToolTip(Q(app::ProtocolText(card.protocol)));
  }
  SetText(name_, Q(card.name));
  SetText(line_, Q(card.line_text));
  SetText(status_, Q(card.status));
  SetStyle(status_, StatusStyle(card.badge, dark));
  placeholder_->setVisible(numbers == nullptr);
  body_->setVisible(numbers != nullptr);
  // The badges and figures keep their old texts, hidden along with body_, until numbers arrive
  // again.
  if (numbers == nullptr) return;
  SetText(access_, Q(numbers->access_mode));
  // Access mode and bandwidth are values rather than toggles, so they are always styled as on.
  SetStyle(access_, OptionStyle(true, dark));
  SetStyle(compress_, OptionStyle(numbers->compress, dark));
  SetStyle(encrypt_, OptionStyle(numbers->encrypt, dark));
  SetStyle(auto_, OptionStyle(numbers->auto_start, dark));
  SetText(bandwidth_, Q(numbers->bandwidth));
  SetStyle(bandwidth_, OptionStyle(true, dark));
  SetText(online_, Q(numbers->online));
  SetText(traffic_, Q(numbers->traffic));
  SetText(speed_, Q(numbers->speed));
  SetText(running_, Q(numbers->running_time));
}

// Sends the same signal as the menu button, but with the pointer's position.
void MappingCard::contextMenuEvent(QContextMenuEvent* event) {
  emit menuRequested(row_, event->globalPos());
}

// A move can bring an undrawn card into view; CatchUp does nothing when the card is already drawn.
void MappingCard::moveEvent(QMoveEvent* event) {
  QFrame::moveEvent(event);
  CatchUp();
}

void MappingCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  CatchUp();
}

void MappingCard::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  CatchUp();
}

}  // namespace portlyn::gui
