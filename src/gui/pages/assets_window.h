// AssetsWindow: "资产与流量": the balance and the shop (products, a purchase from
// the balance, a top-up with its QR picture or payment page and countdown, the
// top-up and purchase histories with refunds) and the traffic history of a day
// as a table, with the last seven days drawn as a chart (bytes per day, per
// mapping). Owned by the main window. UI thread only.
#pragma once

#include <QDate>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "gui/pages/panel_window.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;

namespace portlyn::gui {

class QrPicture;
class TrafficChart;

class AssetsWindow : public PanelWindow {
  Q_OBJECT

 public:
  explicit AssetsWindow(app::UserActions& actions, QWidget* parent = nullptr);
  void Render() override;
  void ApplyTheme(bool dark, int tip_font_size) override;
  QTabWidget* tabs() const { return tabs_; }
  TrafficChart* chart() const { return chart_; }
  QrPicture* pay_qr() const { return pay_qr_; }
  // The traffic of a day ("YYYY-MM-DD") into the table and the chart.
  void FetchDay(const QDate& day);

 protected:
  void Refresh() override;

 private:
  QWidget* BuildShop();
  QWidget* BuildHistories();
  QWidget* BuildTraffic();
  void NextDay();
  // A top-up by the method; with one still waiting the user is asked first.
  void TopUp(const char* method);

  QTabWidget* tabs_ = nullptr;
  QLabel* balance_ = nullptr;
  QLabel* total_ = nullptr;
  TextTable* products_ = nullptr;
  QTableView* products_view_ = nullptr;
  QPushButton* products_button_ = nullptr;
  QLabel* order_ = nullptr;
  QLineEdit* amount_ = nullptr;
  QLabel* pay_text_ = nullptr;
  QLabel* countdown_ = nullptr;
  QrPicture* pay_qr_ = nullptr;
  QComboBox* period_ = nullptr;
  TextTable* pays_ = nullptr;
  TextTable* shops_ = nullptr;
  QTableView* shops_view_ = nullptr;
  QLineEdit* date_ = nullptr;
  QLabel* flow_total_ = nullptr;
  TextTable* flow_ = nullptr;
  TrafficChart* chart_ = nullptr;

  // The days of the chart: asked one after the other, each answer kept by day.
  std::deque<QDate> days_to_ask_;
  QDate asked_day_;
  QDate shown_day_;
  std::uint64_t flow_replies_ = 0;
  std::map<QDate, std::vector<app::PanelRow>> by_day_;
  std::string asked_refund_;  // the refund offer the user was asked about
};

}  // namespace portlyn::gui
