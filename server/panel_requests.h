// PanelRequests: the answers of the control server to the requests of the client's
// service panels (notices, check-in, the shop with top-ups, purchases, refunds and
// orders, the traffic history), from the PanelStore, handing the identity, card and
// invitation requests to MemberRequests, and the sections and pushed
// messages that carry the shop's and the activities' figures. Called on the
// control server's job thread only; send delivers one UTF-8 JSON text to the
// requesting client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_doc.h"
#include "server/member_requests.h"
#include "server/panel_store.h"
#include "server/storage.h"

namespace portlyn::server {

// fen -> "12.34"; "12.34", "12.3" or "12" -> fen (nullopt when malformed or huge).
std::string FenText(std::int64_t fen);
std::optional<std::int64_t> ParseYuan(std::string_view text);
// Epoch seconds -> local "YYYY-MM-DD HH:MM:SS".
std::string TimeText(std::int64_t epoch);
// The list text of flat objects: {...},{...}. Values may not hold braces, which
// separate the entries: NoBraces blanks them out of a text.
std::string ListText(const std::vector<common::JsonDoc>& entries);
std::string NoBraces(std::string text);
// A number the operator keeps among the service's constants, or fallback.
std::int64_t StorageConstant(Storage& storage, std::string_view key, std::int64_t fallback);

class PanelRequests {
 public:
  using Send = std::function<void(const std::string& utf8_text)>;

  explicit PanelRequests(Storage& storage) : storage_(storage), members_(storage) {}

  // True when type is a panel request this service answers.
  bool Handles(std::string_view type) const;
  // Answers one request of a logged-in account.
  void Handle(std::int64_t account_id, const common::JsonDoc& doc, const Send& send);

  // The activity and shop sections of a sync, each with the digest member that
  // names it ("ac_md5", "shop_md5").
  std::vector<std::pair<std::string, std::string>> Sections(std::int64_t account_id);
  std::string ShopInfoMessage(std::int64_t account_id);
  std::string ActivityInfoMessage();
  // The identity, card and invitation members of the user information.
  void FillMemberInfo(common::JsonDoc* doc, std::int64_t account_id) {
    members_.FillMemberInfo(doc, account_id);
  }
  // Pauses the membership cards whose hours are spent (their owners are told).
  void ExpireCards(std::int64_t now) { members_.ExpireCards(now); }

 private:
  using Handler = void (PanelRequests::*)(std::int64_t, const common::JsonDoc&, const Send&);
  struct Route {
    std::string_view type;
    Handler handler;
  };
  static const Route kRoutes[];

  void GetNotice(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void CheckIn(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void ProductList(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void PayList(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void ShopList(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void PayShopMoney(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void ClosePayId(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void Replenishment(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void Buy(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void BuySure(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void CloseBuy(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void RefundOffer(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void RefundEvent(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void FlowUse(std::int64_t account, const common::JsonDoc& doc, const Send& send);

  std::int64_t Constant(std::string_view key, std::int64_t fallback);

  Storage& storage_;
  MemberRequests members_;
};

}  // namespace portlyn::server
