// MemberStore: the account tables beside the shop in the service's database:
// identity verification (by phone, a minor's identity card, or a face check the
// operator approves), the reward for a verified identity, the membership card
// (hours of a plan, spent while the card runs, with a log of each run), and
// invitations (codes, bindings with their rewards, withdrawals of the inviter's
// rewards to the balance, the ranking). Money moves as ledger rows of the
// PanelStore's ledger in the same transaction; a reward is one unique ledger row.
// Owned by Storage and borrowing connections from its pool; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection_pool.h"
#include "server/panel_store.h"
#include "server/schema.h"

namespace portlyn::server {

struct Identity {
  std::int64_t account_id = 0;
  std::string auth_type;  // "手机号", "支付宝" (face check) or "未成年"
  std::string rname;
  std::string idcard;
  std::string moblie;
  std::string state;  // "face" (QR shown), "pending" (the operator decides), "ok", "no"
  std::string face_id;
  std::int64_t created = 0;
  std::int64_t decided = 0;
};

struct MemberCard {
  std::int64_t account_id = 0;
  std::string plan;
  std::int64_t seconds_left = 0;  // at `started` when running
  std::int64_t started = 0;       // 0: paused
  std::string prior_plan;         // the plan the account goes back to
};

struct CardRun {
  std::int64_t started = 0;
  std::int64_t ended = 0;
};

struct InviteCode {
  std::int64_t account_id = 0;
  std::string code;
  std::int64_t my_share = 50;  // the inviter's percent of the reward
};

struct InviteBind {
  std::int64_t invitee_id = 0;
  std::int64_t inviter_id = 0;
  std::int64_t my_reward = 0;   // fen, the inviter's (withdrawn later)
  std::int64_t you_reward = 0;  // fen, credited to the invitee at once
  std::int64_t created = 0;
};

struct Withdrawal {
  std::string ref;
  std::int64_t amount = 0;  // fen
  std::string method;
  std::int64_t created = 0;
};

struct InviteFigures {
  std::int64_t invited = 0;
  std::int64_t invited_recently = 0;
  std::int64_t invitee_seconds = 0;  // the invitees' mapping run time
  std::int64_t earned = 0;           // fen
  std::int64_t withdrawn = 0;        // fen
};

struct RankEntry {
  std::int64_t account_id = 0;
  std::int64_t count = 0;
};

class MemberStore {
 public:
  explicit MemberStore(ConnectionPool& pool) : pool_(pool) {}
  // These tables, as a numbered step after the shop's; applied at open.
  static std::span<const SchemaStep> SchemaSteps();

  // Identity verification. A submission replaces an earlier refused or waiting
  // one; a verified identity stays (kAlready).
  MoneyResult SubmitIdentity(const Identity& identity);
  std::optional<Identity> IdentityOf(std::int64_t account_id);
  std::optional<Identity> IdentityByFace(std::string_view face_id);
  // The user says the face check is done ("pending") or cancels it (removed).
  MoneyResult FaceAnswer(std::int64_t account_id, std::string_view face_id, bool done);
  // A new QR picture of the face check: its time starts again.
  bool RenewFace(std::int64_t account_id, std::string_view face_id, std::int64_t now);
  // The operator's decision on a waiting identity; pushes the result.
  MoneyResult Decide(std::int64_t account_id, bool approve, std::int64_t now,
                     std::string_view push_text);
  std::vector<Identity> WaitingIdentities();
  // The reward of a verified identity, once per account.
  MoneyResult ClaimReward(std::int64_t account_id, std::int64_t reward, std::int64_t now);

  // The membership card.
  bool GrantCard(std::int64_t account_id, std::string_view plan, std::int64_t seconds);
  bool RemoveCard(std::int64_t account_id);
  std::optional<MemberCard> CardOf(std::int64_t account_id);
  std::vector<MemberCard> Cards();
  // Starts a paused card (the account takes its plan) or pauses a running one
  // (the account goes back to its plan before); kNotFound without hours left.
  MoneyResult ToggleCard(std::int64_t account_id, std::int64_t now, MemberCard* card);
  // Pauses every running card whose hours are spent; the accounts changed.
  std::vector<std::int64_t> ExpireCards(std::int64_t now);
  std::vector<CardRun> CardRuns(std::int64_t account_id, int limit);

  // Invitations.
  std::optional<InviteCode> CodeOf(std::int64_t account_id);
  std::optional<InviteCode> CreateCode(std::int64_t account_id, std::int64_t now);
  bool SetShare(std::int64_t account_id, std::int64_t my_share);
  // Binds the account to the code's owner once; total is the reward split by
  // the owner's share.
  MoneyResult Bind(std::int64_t invitee_id, std::string_view code, std::int64_t total,
                   std::int64_t now, InviteBind* bind);
  std::optional<InviteBind> BindOf(std::int64_t invitee_id);
  std::vector<InviteBind> BindsOf(std::int64_t inviter_id, int limit);
  InviteFigures FiguresOf(std::int64_t inviter_id, std::int64_t recent_since);
  // Moves what the inviter earned and has not withdrawn to the balance.
  MoneyResult Withdraw(std::int64_t account_id, std::int64_t now, std::int64_t* amount);
  std::vector<Withdrawal> WithdrawalsOf(std::int64_t account_id, int limit);
  // Inviters by bindings since `since`, most first.
  std::vector<RankEntry> Ranking(std::int64_t since);
  std::vector<InviteCode> Codes();

 private:
  // On a connection the caller holds (inside its transaction).
  static std::optional<MemberCard> CardOn(SqlConnection& db, std::int64_t account_id);
  static bool PauseOn(SqlConnection& db, const MemberCard& card, std::int64_t now);
  static std::int64_t WithdrawableOn(SqlConnection& db, std::int64_t account_id);

  ConnectionPool& pool_;
};

}  // namespace portlyn::server
