/*
 * Shows the balance, the shop, the order histories and the traffic of recent days, and sends the
 * user's purchases, payments and refunds to the core. Handlers only start actions; Render later
 * fills the widgets from a Panels snapshot. Traffic is asked for one day at a time: Refresh and
 * FetchDay queue days, NextDay sends one request, and Render files the answer under asked_day_ in
 * by_day_ before asking for the next. A valid asked_day_ therefore means that a request is still
 * out.
 */
#include "gui/pages/assets_window.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "gui/dialogs/message_box.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets/qr_picture.h"
#include "gui/widgets/traffic_chart.h"

namespace portlyn::gui {
namespace {

// Sets both the number of days Refresh queues and the number the chart draws, so each day drawn is
// also one that is asked for.
constexpr int kChartDays = 7;
// One format serves the date field, its parsing and the request to the core, so a date shown in
// the field can be read back unchanged.
const char* const kDayFormat = "yyyy-MM-dd";

QPushButton* Button(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

}  // namespace

AssetsWindow::AssetsWindow(app::UserActions& actions, QWidget* parent)
    : PanelWindow(actions, "资产与流量", parent) {
  setObjectName("assetsWindow");
  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  balance_ = new QLabel(this);
  balance_->setObjectName("assetsBalance");
  total_ = new QLabel(this);
  total_->setObjectName("assetsTotal");
  head->addWidget(new QLabel("账户余额：", this));
  head->addWidget(balance_);
  head->addSpacing(20);
  head->addWidget(total_, 1);
  layout->addLayout(head);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("assetsTabs");
  tabs_->addTab(BuildShop(), "充值与购买");
  tabs_->addTab(BuildHistories(), "订单记录");
  tabs_->addTab(BuildTraffic(), "流量记录");
  layout->addWidget(tabs_, 1);
}

QWidget* AssetsWindow::BuildShop() {
  auto* page = new QWidget(this);
  auto* grid = new QGridLayout(page);
  products_view_ = new QTableView(page);
  products_view_->setObjectName("productTable");
  // The headings follow the keys given to RowsOf in Render, from pid to ptxt; a column added here
  // needs its key there at the same position.
  products_ = AddTable(products_view_, {"编号", "商品", "价格（元）", "可退款", "说明"});
  grid->addWidget(products_view_, 0, 0, 1, 3);
  products_button_ = Button("获取商品列表", "productsButton", page);
  connect(products_button_, &QPushButton::clicked, this, [this] { actions_.FetchProducts(false); });
  auto* buy = Button("购买选中商品", "buyButton", page);
  connect(buy, &QPushButton::clicked, this, [this] {
    const int row = products_->CurrentRow();
    const auto products = actions_.Panels().products;
    // The row refers to the list as last rendered, while products was just read from the core, so
    // the index is checked against the new size. No selection gives -1 and ends here too.
    if (row < 0 || row >= static_cast<int>(products.size())) return;
    // An order still waiting: asked first (the second button cancels).
    if (!actions_.Panels().oid.empty() &&
        !MessageBox::Show(this, "当前有笔1商品订单未支付，确定要重复下单吗？", true,
                          {true, dark()}))
      return;
    actions_.BuyProduct(products[static_cast<std::size_t>(row)].at("pid"), "1", false);
  });
  auto* sure = Button("确认支付", "confirmPurchaseButton", page);
  connect(sure, &QPushButton::clicked, this, [this] { actions_.ConfirmPurchase(""); });
  grid->addWidget(products_button_, 1, 0);
  grid->addWidget(buy, 1, 1);
  grid->addWidget(sure, 1, 2);
  order_ = new QLabel(page);
  order_->setObjectName("orderText");
  order_->setWordWrap(true);
  grid->addWidget(order_, 2, 0, 1, 3);

  auto* pay = new QHBoxLayout;
  amount_ = new QLineEdit(page);
  amount_->setObjectName("amountField");
  amount_->setPlaceholderText(Q(app::kAmountPlaceholder));
  auto* alipay = Button("支付宝", "alipayButton", page);
  auto* wechat = Button("微信支付", "wechatButton", page);
  // The method is passed on as this text, which for WeChat is shorter than the button's caption;
  // changing a caption must not change it.
  connect(alipay, &QPushButton::clicked, this, [this] { TopUp("支付宝"); });
  connect(wechat, &QPushButton::clicked, this, [this] { TopUp("微信"); });
  pay->addWidget(amount_, 1);
  pay->addWidget(alipay);
  pay->addWidget(wechat);
  grid->addLayout(pay, 3, 0, 1, 3);
  pay_qr_ = new QrPicture(page);
  pay_qr_->setObjectName("payQr");
  pay_text_ = new QLabel(page);
  pay_text_->setObjectName("payText");
  pay_text_->setWordWrap(true);
  countdown_ = new QLabel(page);
  countdown_->setObjectName("payCountdown");
  auto* texts = new QVBoxLayout;
  texts->addWidget(pay_text_);
  texts->addWidget(countdown_);
  texts->addStretch(1);
  grid->addWidget(pay_qr_, 4, 0);
  grid->addLayout(texts, 4, 1, 1, 2);
  grid->setRowStretch(0, 1);
  return page;
}

QWidget* AssetsWindow::BuildHistories() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* row = new QHBoxLayout;
  period_ = new QComboBox(page);
  period_->setObjectName("periodBox");
  period_->addItem("近 1 个月", "1");
  period_->addItem("近 3 个月", "3");
  period_->addItem("近 12 个月", "12");
  period_->addItem("近 24 个月", "24");
  // Connected after the items are added, because adding the first one moves the index from -1 to 0
  // and would otherwise send both requests during construction.
  connect(period_, &QComboBox::currentIndexChanged, this, [this] {
    actions_.FetchPayList(U(period_->currentData().toString()));
    actions_.FetchShopList(U(period_->currentData().toString()));
  });
  auto* refund = Button("申请退款", "refundButton", page);
  connect(refund, &QPushButton::clicked, this, [this] {
    const int at = shops_->CurrentRow();
    const auto history = actions_.Panels().shop_history;
    // As with buying, the selected row is checked against the history read just now before its
    // order number is taken.
    if (at < 0 || at >= static_cast<int>(history.size())) return;
    actions_.AskRefund(history[static_cast<std::size_t>(at)].at("shop_oid"));
  });
  row->addWidget(period_);
  row->addStretch(1);
  row->addWidget(refund);
  layout->addLayout(row);
  layout->addWidget(new QLabel("充值记录", page));
  auto* pays = new QTableView(page);
  pays->setObjectName("payHistoryTable");
  pays_ = AddTable(pays, {"订单号", "金额（元）", "时间", "方式", "实付（元）"});
  layout->addWidget(pays, 1);
  layout->addWidget(new QLabel("购买记录", page));
  shops_view_ = new QTableView(page);
  shops_view_->setObjectName("shopHistoryTable");
  shops_ = AddTable(shops_view_, {"订单号", "商品", "数量", "方式", "金额（元）", "时间", "状态"});
  layout->addWidget(shops_view_, 1);
  return page;
}

QWidget* AssetsWindow::BuildTraffic() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* row = new QHBoxLayout;
  date_ = new QLineEdit(QDate::currentDate().toString(kDayFormat), page);
  date_->setObjectName("flowDate");
  auto* fetch = Button("查询", "flowButton", page);
  connect(fetch, &QPushButton::clicked, this,
          [this] { FetchDay(QDate::fromString(date_->text(), kDayFormat)); });
  flow_total_ = new QLabel(page);
  flow_total_->setObjectName("flowTotal");
  row->addWidget(date_);
  row->addWidget(fetch);
  row->addWidget(flow_total_, 1);
  layout->addLayout(row);
  chart_ = new TrafficChart(page);
  chart_->setObjectName("trafficChart");
  layout->addWidget(chart_, 1);
  auto* table = new QTableView(page);
  table->setObjectName("flowTable");
  flow_ = AddTable(table, {"开始时间", "线路", "协议", "时长（秒）", "流量（字节）", "最高限速"});
  layout->addWidget(table, 1);
  return page;
}

// While a payment id is still held, the user must first agree to start another top-up; a no leaves
// the pending one untouched. The amount is sent as typed, without a check here.
void AssetsWindow::TopUp(const char* method) {
  if (!actions_.Panels().pay_id.empty() &&
      !MessageBox::Show(this, Q(app::kAskPendingTopUp), true, {true, dark()}))
    return;
  actions_.TopUp(U(amount_->text()), method, false);
}

// Starts the list requests and rebuilds the queue of days. Days already in by_day_ are asked
// again, and their old figures stay on the chart until the new answer replaces them.
void AssetsWindow::Refresh() {
  actions_.FetchProducts(true);
  actions_.FetchPayList(U(period_->currentData().toString()));
  actions_.FetchShopList(U(period_->currentData().toString()));
  days_to_ask_.clear();
  const QDate today = QDate::currentDate();
  // Runs from the oldest day to today: with today the 10th, the queue is the 4th, 5th and so on up
  // to the 10th.
  for (int i = kChartDays - 1; i >= 0; --i) days_to_ask_.push_back(today.addDays(-i));
  shown_day_ = today;
  // If a day is still being waited for, only the queue is replaced; Render goes on with it when
  // that answer arrives. Calling NextDay now would lose track of which day the answer belongs to.
  if (!asked_day_.isValid()) NextDay();
}

void AssetsWindow::FetchDay(const QDate& day) {
  if (!day.isValid()) return;
  shown_day_ = day;
  // A day the user picks goes ahead of the queued chart days but still waits for the request in
  // progress. Until its answer comes, Render shows its earlier rows if by_day_ has them.
  days_to_ask_.push_front(day);
  if (!asked_day_.isValid()) NextDay();
}

// Sends the next request that the core accepts. A day for which FetchFlow returns false is dropped
// and the following one tried; when the queue runs out, asked_day_ stays invalid, which lets
// Refresh or FetchDay start again.
void AssetsWindow::NextDay() {
  asked_day_ = QDate();
  while (!days_to_ask_.empty()) {
    const QDate day = days_to_ask_.front();
    days_to_ask_.pop_front();
    // The reply count is noted before the request goes out, so any reply to it raises the count
    // above this mark. With 5 noted here, Render waits for at least 6.
    flow_replies_ = actions_.Panels().flow_replies;
    if (actions_.FetchFlow(U(day.toString(kDayFormat)))) {
      asked_day_ = day;
      return;
    }
  }
}

void AssetsWindow::Render() {
  const app::PanelsView v = actions_.Panels();
  balance_->setText(Q(v.balance_caption));
  total_->setText(Q(v.total_caption));
  products_->SetRows(RowsOf(v.products, {"pid", "pname", "pmoney", "prefund", "ptxt"}));
  products_button_->setText(Q(v.products_caption));
  QString order;
  if (!v.oid.empty() && v.order.count("pname")) {
    order = Q("订单：" + v.order.at("pname") + "，金额 " + v.order.at("amount") + " 元");
  }
  // Later texts win: an outcome replaces the order's summary, and a refund amount replaces both.
  if (!v.order_outcome.empty()) order = Q(v.order_outcome);
  if (!v.refund.empty()) order = Q("可退款 " + v.refund.at("refund_amount") + " 元");
  order_->setText(order);
  if (!v.refund.empty() && v.refund_oid != asked_refund_) {
    // Set before the box opens, so further renders with the same refund order do not ask twice.
    // Both answers go to the core, the no included.
    asked_refund_ = v.refund_oid;
    MessageBox::Open(this, Q("确定要退款吗？退回金额 " + v.refund.at("refund_amount") + " 元"),
                     true, {true, dark()}, [this](bool yes) { actions_.AnswerRefund(yes); });
  }
  pay_text_->setText(Q(v.pay_text));
  // Without a payment id, the countdown and the QR picture are emptied, so nothing from an earlier
  // payment stays on screen.
  countdown_->setText(v.pay_id.empty() ? QString()
                                       : QString("剩余支付时间：%1 秒").arg(v.pay_seconds_left));
  pay_qr_->SetText(v.pay_id.empty() ? std::string() : v.wx_qrcode);
  pays_->SetRows(RowsOf(v.pay_history, {"pay_id", "money", "pay_time", "method", "pay_amount"}));
  shops_->SetRows(RowsOf(v.shop_history, {"shop_oid", "shop_pname", "shop_buy_num", "shop_method",
                                          "shop_amount", "shop_time", "shop_status"}));

  // A day's answer: kept for the chart, and the next day asked.
  if (asked_day_.isValid() && v.flow_replies > flow_replies_) {
    by_day_[asked_day_] = v.flow;
    NextDay();
  }
  // Looked up with count first, because operator[] on a day not yet answered would add an empty
  // entry. Until the day is there, the table and total keep what they showed.
  if (by_day_.count(shown_day_)) {
    const auto& rows = by_day_[shown_day_];
    flow_->SetRows(
        RowsOf(rows, {"start_time", "server", "protocol", "second", "flow", "max_speed_limit"}));
    qint64 bytes = 0;
    // Summed in 64 bits, as byte counts soon pass the 32-bit range; text that is not a number adds
    // 0. Each row must have a "flow" entry, since at throws without one.
    for (const auto& r : rows) bytes += QString::fromStdString(r.at("flow")).toLongLong();
    flow_total_->setText(QString("%1：%2 字节，%3 次运行")
                             .arg(shown_day_.toString(kDayFormat))
                             .arg(bytes)
                             .arg(rows.size()));
  }
  std::vector<TrafficChart::Day> days;
  const QDate today = QDate::currentDate();
  for (int i = kChartDays - 1; i >= 0; --i) {
    const QDate day = today.addDays(-i);
    // Days without an answer still get an entry, with no series, so the chart always receives
    // seven days in date order.
    TrafficChart::Day d{day.toString("MM-dd"), {}};
    auto it = by_day_.find(day);
    if (it != by_day_.end()) {
      for (const auto& r : it->second) {
        // Runs with the same server and protocol add up to one series: 100 and 250 bytes on one
        // day become 350.
        d.by_series[Q(r.at("server") + " " + r.at("protocol"))] +=
            QString::fromStdString(r.at("flow")).toLongLong();
      }
    }
    days.push_back(std::move(d));
  }
  chart_->SetDays(std::move(days));
}

void AssetsWindow::ApplyTheme(bool dark, int tip_font_size) {
  // The base class handles the window's own theme; the chart is then given its palette separately.
  PanelWindow::ApplyTheme(dark, tip_font_size);
  chart_->SetColours(ThemePalette(dark));
}

}  // namespace portlyn::gui
