// ServicePanels: the client's side of the service panels: the requests of the
// notices, check-in, shop (products, histories, top-ups, purchases, refunds),
// traffic history, identity verification, membership card and invitations (the
// last three in member_panels.cc), the handlers of their replies and pushed messages, the
// remembered values (the last history requests, the pending top-up, purchase and
// refund) and the one-second countdown of a pending top-up. Replies arrive on the
// DispatchWorker; the countdown runs on a thread of its own only while a top-up
// is pending; every public method: any thread (TopUp and Buy may ask the user,
// so not on a UI thread when ask is true).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/client.h"
#include "app/panel_views.h"

namespace portlyn::common {
class JsonDoc;
}

namespace portlyn::control {

class ControlChannel;

// Splits a "data" list text at "},{" (braces restored), or takes every piece from
// a "{" to the next "}" (the "logs" and "list" texts); each piece as a row of the
// members named.
std::vector<app::PanelRow> SplitDataList(std::string_view text,
                                         const std::vector<std::string>& members);
std::vector<app::PanelRow> SplitPieceList(std::string_view text,
                                          const std::vector<std::string>& members);
// "12.3" -> "12.30" (amounts shown with two decimals); other text as it is.
std::string TwoDecimals(std::string_view amount);

class ServicePanels : public app::Component {
 public:
  ServicePanels(app::Client& client, ControlChannel& channel);
  ~ServicePanels() override;

  bool FetchNotices();
  bool CheckIn();
  bool FetchProducts(bool automatic);
  // period: "1", "3", "12" or "24".
  bool FetchPayList(std::string_view period);
  bool FetchShopList(std::string_view period);
  // method: "支付宝" or "微信". With a top-up pending, ask first (false: cancelled).
  bool TopUp(std::string_view amount, std::string_view method, bool ask);
  bool Buy(std::string_view pid, std::string_view num, bool ask);
  bool ConfirmPurchase(std::string_view pl);
  bool CancelPurchase();
  bool AskRefund(std::string_view oid);
  bool AnswerRefund(bool yes);
  bool FetchFlow(std::string_view date);

  // Identity verification, the membership card and invitations (member_panels.cc).
  bool VerifyIdentity(std::string_view auth_type, std::string_view phone, std::string_view name,
                      std::string_view idcard);
  bool AnswerFaceCheck(bool done, bool ask);
  bool RefreshFaceQr();
  bool ClaimReward();
  bool FetchAuthTexts();
  bool ChangeCard();
  bool FetchCardLogs();
  bool Invite(app::InviteCall call);
  bool BindInvite(std::string_view code);
  bool FetchInviteRanking(bool this_year);
  bool WithdrawInvite(bool ask);
  bool ChangeInviteReward(bool ask);

  app::PanelsView view() const;
  // Blocks until done(view) holds or the time is up.
  bool WaitFor(const std::function<bool(const app::PanelsView&)>& done,
               std::chrono::milliseconds timeout) const;

  void Quit() override;

 private:
  void Update(const std::function<void(app::PanelsView&)>& edit);
  bool Send(const std::string& text, bool force = false);
  // Marks the view busy, then sends; unmarks it when nothing went out. The mark
  // comes first, so a reply that is quicker than this thread finds it.
  bool SendMarked(const std::string& text, const std::function<void(app::PanelsView&)>& busy,
                  const std::function<void(app::PanelsView&)>& idle);
  bool FetchHistory(std::string_view type, std::string_view period,
                    std::string ServicePanels::*remembered);
  void Notice(const common::JsonDoc& doc);
  void StartCountdown(std::int64_t seconds);
  void StopCountdown();
  void Countdown();

  void OnNotice(const common::JsonDoc& doc);
  void OnActivity(const common::JsonDoc& doc);
  void OnCheckIn(const common::JsonDoc& doc);
  void OnShopInfo(const common::JsonDoc& doc);
  void OnProducts(const common::JsonDoc& doc);
  void OnPayList(const common::JsonDoc& doc);
  void OnShopList(const common::JsonDoc& doc);
  void OnPayShopMoney(const common::JsonDoc& doc);
  void OnPaid(const common::JsonDoc& doc);
  void OnReplenishment(const common::JsonDoc& doc);
  void OnBuy(const common::JsonDoc& doc);
  void OnBuySure(const common::JsonDoc& doc);
  void OnRefundOffer(const common::JsonDoc& doc);
  void OnRefundEvent(const common::JsonDoc& doc);
  void OnFlow(const common::JsonDoc& doc);

  // The reply type's handler, on the DispatchWorker.
  void Route(const char* type, void (ServicePanels::*member)(const common::JsonDoc&));
  void AddMemberHandlers();
  // Keeps a reply's "msg" for the view and shows it.
  void MemberNotice(const common::JsonDoc& doc, app::PanelsView& v);
  void OnRealName(const common::JsonDoc& doc);
  void OnFace(const common::JsonDoc& doc);
  void OnRefreshQr(const common::JsonDoc& doc);
  void OnFaceStatus(const common::JsonDoc& doc);
  void OnAuthTexts(const common::JsonDoc& doc);
  void OnReward(const common::JsonDoc& doc);
  void OnCardChange(const common::JsonDoc& doc);
  void OnCardLogs(const common::JsonDoc& doc);
  void OnApplyInvite(const common::JsonDoc& doc);
  void OnSeeReward(const common::JsonDoc& doc);
  void OnChangeReward(const common::JsonDoc& doc);
  void OnBindInvite(const common::JsonDoc& doc);
  void OnInviteInfo(const common::JsonDoc& doc);
  void OnInviteLogs(const common::JsonDoc& doc);
  void OnWithdrawLogs(const common::JsonDoc& doc);
  // A "logs" list with its count note, or "获取失败".
  void OnRecords(const common::JsonDoc& doc, const std::vector<std::string>& members,
                 std::vector<app::PanelRow> app::PanelsView::*rows,
                 std::string app::PanelsView::*note);
  void OnRanking(const common::JsonDoc& doc);
  void OnWithdraw(const common::JsonDoc& doc);
  void OnRule(const common::JsonDoc& doc);
  void OnWithdrawInfo(const common::JsonDoc& doc);

  app::Client& client_;
  ControlChannel& channel_;

  mutable std::mutex mutex_;  // guards the values below
  mutable std::condition_variable changed_;
  app::PanelsView view_;
  std::string last_pay_list_;   // the serialised requests re-sent after a payment
  std::string last_shop_list_;  // or a purchase
  std::chrono::steady_clock::time_point pay_deadline_;
  bool countdown_stop_ = false;
  std::thread countdown_;       // joined by StopCountdown, outside the lock
  std::mutex countdown_mutex_;  // one start or stop of the countdown at a time
};

}  // namespace portlyn::control
