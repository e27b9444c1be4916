// MemberRequests: the control server's answers to the account panels beside the
// shop: identity verification (phone, a minor's identity card, a face check with
// its QR text), the verification texts and reward, the membership card and its
// log, and invitations (code, reward split, binding, figures, logs, ranking, rule,
// withdrawals to the balance), from the MemberStore; the user information's
// members of these panels; the texts pushed when the operator decides an identity.
// Owned by PanelRequests; the control server's job thread, the operator's command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_doc.h"
#include "server/member_store.h"
#include "server/storage.h"

namespace portlyn::server {

// "110101200001011234" -> "110***********1234": identity card numbers and phone
// numbers leave the service masked.
std::string MaskDigits(std::string_view text);
// The checks of what a user submits.
bool IsIdCardNumber(std::string_view text);
bool IsPhoneNumber(std::string_view text);
// What the owner's client is told of the operator's decision.
std::string DecisionMessage(const Identity& identity, bool approve);

class MemberRequests {
 public:
  using Send = std::function<void(const std::string& utf8_text)>;

  explicit MemberRequests(Storage& storage) : storage_(storage) {}

  bool Handles(std::string_view type) const;
  void Handle(std::int64_t account_id, const common::JsonDoc& doc, const Send& send);

  void FillMemberInfo(common::JsonDoc* doc, std::int64_t account_id);
  void ExpireCards(std::int64_t now) { storage_.members().ExpireCards(now); }

 private:
  using Handler = void (MemberRequests::*)(std::int64_t, const common::JsonDoc&, const Send&);
  struct Route {
    std::string_view type;
    Handler handler;
  };
  static const Route kRoutes[];

  void RealName(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void Face(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void RefreshQr(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void AuthTexts(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void Reward(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void CardChange(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void CardLogs(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void ApplyInvite(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void SeeReward(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void ChangeReward(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void BindInvite(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void InviteInfo(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void InviteLogs(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void WithdrawLogs(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void Ranking(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void Withdraw(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void Rule(std::int64_t account, const common::JsonDoc& doc, const Send& send);
  void WithdrawInfo(std::int64_t account, const common::JsonDoc& doc, const Send& send);

  std::string FaceMessage(const Identity& identity, std::string_view result, std::string_view msg);
  std::string ShareText(std::int64_t my_share);

  Storage& storage_;
};

}  // namespace portlyn::server
