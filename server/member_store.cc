/*
 * Keeps the account tables for identity checks, membership cards and invitations, each operation
 * running as SQL on a connection from the pool. An identity waits as 'face' or 'pending' until a
 * decision makes it 'ok' or 'no', and only 'ok' opens the reward. Starting a card swaps the
 * account's plan; pausing puts the earlier plan back and logs the run. A binding fixes both
 * rewards at once: the invitee's is credited immediately, the inviter's waits for a withdrawal.
 * Writes that belong together share one transaction, and a failed step ends it before the commit.
 */
#include "server/member_store.h"

#include <algorithm>

#include "server/sql_statement.h"
#include "server/text_util.h"

namespace portlyn::server {

namespace {

// The methods rely on these constraints: the key on invitee_id allows one binding per invitee,
// UNIQUE gives a code one owner, and the CHECKs refuse a negative card balance or a share outside
// 0 to 100. The accounts, plans and flow_runs tables queried below are not created in this step.
constexpr SchemaStep kSteps[] = {{3, R"(
CREATE TABLE identities(account_id INTEGER PRIMARY KEY, auth_type TEXT NOT NULL,
  rname TEXT NOT NULL, idcard TEXT NOT NULL, moblie TEXT NOT NULL, state TEXT NOT NULL,
  face_id TEXT NOT NULL, created INTEGER NOT NULL, decided INTEGER NOT NULL DEFAULT 0);
CREATE INDEX identities_face ON identities(face_id);
CREATE TABLE cards(account_id INTEGER PRIMARY KEY, plan TEXT NOT NULL,
  seconds_left INTEGER NOT NULL CHECK(seconds_left >= 0), started INTEGER NOT NULL DEFAULT 0,
  prior_plan TEXT NOT NULL DEFAULT '');
CREATE TABLE card_runs(account_id INTEGER NOT NULL, started INTEGER NOT NULL,
  ended INTEGER NOT NULL, PRIMARY KEY(account_id, started));
CREATE TABLE invite_codes(account_id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE,
  my_share INTEGER NOT NULL CHECK(my_share >= 0 AND my_share <= 100), created INTEGER NOT NULL);
CREATE TABLE invite_binds(invitee_id INTEGER PRIMARY KEY, inviter_id INTEGER NOT NULL,
  my_reward INTEGER NOT NULL CHECK(my_reward >= 0), you_reward INTEGER NOT NULL
  CHECK(you_reward >= 0), created INTEGER NOT NULL);
CREATE INDEX invite_binds_inviter ON invite_binds(inviter_id, created);
CREATE TABLE withdrawals(ref TEXT PRIMARY KEY, account_id INTEGER NOT NULL,
  amount INTEGER NOT NULL CHECK(amount > 0), method TEXT NOT NULL, created INTEGER NOT NULL);
CREATE INDEX withdrawals_account ON withdrawals(account_id, created);
)"}};

// ReadIdentity reads these columns by position, so their order must match its indexes. The
// trailing space lets callers append a WHERE clause.
constexpr const char* kIdentityColumns =
    "SELECT account_id, auth_type, rname, idcard, moblie, state, face_id, created, decided "
    "FROM identities ";

Identity ReadIdentity(Stmt& s) {
  return {s.Int(0),  s.Text(1), s.Text(2), s.Text(3), s.Text(4),
          s.Text(5), s.Text(6), s.Int(7),  s.Int(8)};
}

constexpr const char* kCardColumns =
    "SELECT account_id, plan, seconds_left, started, prior_plan FROM cards ";

MemberCard ReadCard(Stmt& s) { return {s.Int(0), s.Text(1), s.Int(2), s.Int(3), s.Text(4)}; }

// Empty when the account has no matching plan; PauseOn later reads an empty prior_plan as the plan
// named default.
std::string PlanNameOf(SqlConnection& db, std::int64_t account_id) {
  Stmt s(db, "SELECT p.name FROM plans p JOIN accounts a ON a.plan_id = p.id WHERE a.id = ?");
  s.Bind(1, account_id);
  return s.Step() == StepResult::kRow ? s.Text(0) : std::string();
}

std::int64_t OneNumber(Stmt& s) { return s.Step() == StepResult::kRow ? s.Int(0) : 0; }

}  // namespace

std::span<const SchemaStep> MemberStore::SchemaSteps() { return kSteps; }

// ---- Identity verification ----

MoneyResult MemberStore::SubmitIdentity(const Identity& id) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  Stmt state(*db, "SELECT state FROM identities WHERE account_id = ?");
  state.Bind(1, id.account_id);
  // A verified identity is left untouched; a waiting or refused one falls through to the upsert
  // below.
  if (state.Step() == StepResult::kRow && state.Text(0) == "ok") return MoneyResult::kAlready;
  // A resubmission overwrites the account's row, and decided returns to 0 because the time of an
  // earlier refusal does not apply to it.
  Stmt s(*db,
         "INSERT INTO identities(account_id, auth_type, rname, idcard, moblie, state, face_id, "
         "created) VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET "
         "auth_type = excluded.auth_type, rname = excluded.rname, idcard = excluded.idcard, "
         "moblie = excluded.moblie, state = excluded.state, face_id = excluded.face_id, "
         "created = excluded.created, decided = 0");
  s.Bind(1, id.account_id).Bind(2, id.auth_type).Bind(3, id.rname).Bind(4, id.idcard);
  s.Bind(5, id.moblie).Bind(6, id.state).Bind(7, id.face_id).Bind(8, id.created);
  if (!s.Run()) return MoneyResult::kError;
  return tx.Commit() ? MoneyResult::kDone : MoneyResult::kError;
}

std::optional<Identity> MemberStore::IdentityOf(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, (std::string(kIdentityColumns) + "WHERE account_id = ?").c_str());
  s.Bind(1, account_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadIdentity(s);
}

std::optional<Identity> MemberStore::IdentityByFace(std::string_view face_id) {
  // The column is NOT NULL, so identities without a face check can hold an empty face_id, and an
  // empty key could match one of those.
  if (face_id.empty()) return std::nullopt;
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, (std::string(kIdentityColumns) + "WHERE face_id = ?").c_str());
  s.Bind(1, face_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadIdentity(s);
}

MoneyResult MemberStore::FaceAnswer(std::int64_t account_id, std::string_view face_id, bool done) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  // The state conditions are the guard: done moves only 'face' to 'pending', and cancelling
  // deletes only a waiting row, so a decided identity survives either answer. A face_id since
  // replaced by a resubmission gives kNotFound.
  Stmt s(*db, done ? "UPDATE identities SET state = 'pending' WHERE account_id = ? AND "
                     "face_id = ? AND state = 'face'"
                   : "DELETE FROM identities WHERE account_id = ? AND face_id = ? AND "
                     "state IN ('face', 'pending')");
  s.Bind(1, account_id).Bind(2, face_id);
  if (!s.Run()) return MoneyResult::kError;
  return s.Changes() == 1 ? MoneyResult::kDone : MoneyResult::kNotFound;
}

bool MemberStore::RenewFace(std::int64_t account_id, std::string_view face_id, std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // created is also the sort key of WaitingIdentities, so a renewal moves the identity back in
  // that list.
  Stmt s(*db,
         "UPDATE identities SET created = ? WHERE account_id = ? AND face_id = ? AND "
         "state = 'face'");
  s.Bind(1, now).Bind(2, account_id).Bind(3, face_id);
  return s.Run() && s.Changes() == 1;
}

MoneyResult MemberStore::Decide(std::int64_t account_id, bool approve, std::int64_t now,
                                std::string_view push_text) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  // A second decision, or one made while the state is still 'face', changes no row and gives
  // kNotFound before any push is written.
  Stmt s(*db,
         "UPDATE identities SET state = ?, decided = ? WHERE account_id = ? AND "
         "state = 'pending'");
  s.Bind(1, approve ? std::string_view("ok") : std::string_view("no")).Bind(2, now);
  s.Bind(3, account_id);
  if (!s.Run()) return MoneyResult::kError;
  if (s.Changes() != 1) return MoneyResult::kNotFound;
  // The push rows precede the commit, so the decision and its notices are stored together.
  // Approval adds a 'user' row besides the text; refusal does not.
  if (!InsertPushRow(*db, account_id, "text", push_text, now) ||
      (approve && !InsertPushRow(*db, account_id, "user", "", now))) {
    return MoneyResult::kError;
  }
  return tx.Commit() ? MoneyResult::kDone : MoneyResult::kError;
}

std::vector<Identity> MemberStore::WaitingIdentities() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, (std::string(kIdentityColumns) +
               "WHERE state IN ('face', 'pending') ORDER BY created, account_id")
                  .c_str());
  std::vector<Identity> out;
  while (s.Step() == StepResult::kRow) out.push_back(ReadIdentity(s));
  return out;
}

MoneyResult MemberStore::ClaimReward(std::int64_t account_id, std::int64_t reward,
                                     std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  Stmt state(*db, "SELECT state FROM identities WHERE account_id = ?");
  state.Bind(1, account_id);
  if (state.Step() != StepResult::kRow || state.Text(0) != "ok") return MoneyResult::kNotFound;
  // The ref is the same on each claim, real_name/42 for account 42, so the ledger refuses a second
  // row and that becomes kAlready. Another format would let accounts claim again.
  const std::string ref = "real_name/" + std::to_string(account_id);
  const StepResult rc = InsertLedgerRow(*db, account_id, reward, "reward", ref, now);
  if (rc == StepResult::kConstraint) return MoneyResult::kAlready;
  if (rc != StepResult::kDone || !InsertPushRow(*db, account_id, "shop", "", now))
    return MoneyResult::kError;
  return tx.Commit() ? MoneyResult::kDone : MoneyResult::kError;
}

// ---- The membership card ----

bool MemberStore::GrantCard(std::int64_t account_id, std::string_view plan, std::int64_t seconds) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // An existing card keeps started and prior_plan, and the seconds add up: 3600 left plus 7200
  // granted gives 10800. A running card thereby ends later.
  Stmt s(*db,
         "INSERT INTO cards(account_id, plan, seconds_left) VALUES(?, ?, ?) "
         "ON CONFLICT(account_id) DO UPDATE SET plan = excluded.plan, "
         "seconds_left = cards.seconds_left + excluded.seconds_left");
  s.Bind(1, account_id).Bind(2, plan).Bind(3, seconds);
  return s.Run();
}

bool MemberStore::RemoveCard(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  if (!tx.ok()) return false;
  auto card = CardOn(*db, account_id);
  if (!card) return false;
  // prior_plan goes away with the row, so a running card is paused first; otherwise the account
  // would stay on the card's plan and the run would go unlogged.
  if (card->started != 0 && !PauseOn(*db, *card, NowEpochSeconds())) return false;
  Stmt s(*db, "DELETE FROM cards WHERE account_id = ?");
  s.Bind(1, account_id);
  return s.Run() && tx.Commit();
}

std::optional<MemberCard> MemberStore::CardOn(SqlConnection& db, std::int64_t account_id) {
  Stmt s(db, (std::string(kCardColumns) + "WHERE account_id = ?").c_str());
  s.Bind(1, account_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadCard(s);
}

std::optional<MemberCard> MemberStore::CardOf(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  return CardOn(*db, account_id);
}

std::vector<MemberCard> MemberStore::Cards() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, (std::string(kCardColumns) + "ORDER BY account_id").c_str());
  std::vector<MemberCard> out;
  while (s.Step() == StepResult::kRow) out.push_back(ReadCard(s));
  return out;
}

bool MemberStore::PauseOn(SqlConnection& db, const MemberCard& card, std::int64_t now) {
  // The clamp charges at most the balance. With started 1000, 600 seconds left and now 2000, used
  // is 600 and the run ends at 1600; if the clock went back to 900, used is 0. The CHECK on
  // seconds_left keeps the upper bound from falling below 0.
  const std::int64_t used = std::clamp<std::int64_t>(now - card.started, 0, card.seconds_left);
  Stmt pause(db, "UPDATE cards SET started = 0, seconds_left = ? WHERE account_id = ?");
  pause.Bind(1, card.seconds_left - used).Bind(2, card.account_id);
  // Two starts within one second repeat the key. Started and paused at 1000, then started at 1000
  // again and paused at 1060, the card leaves one row ending at 1060.
  Stmt run(db,
           "INSERT INTO card_runs(account_id, started, ended) VALUES(?, ?, ?) "
           "ON CONFLICT(account_id, started) DO UPDATE SET ended = excluded.ended");
  run.Bind(1, card.account_id).Bind(2, card.started).Bind(3, card.started + used);
  const std::string back = card.prior_plan.empty() ? "default" : card.prior_plan;
  // A failure can come after some rows are written, so the caller must hold a transaction and not
  // commit it when this returns false.
  return pause.Run() && run.Run() && SetPlanByName(db, card.account_id, back) &&
         InsertPushRow(db, card.account_id, "user", "", now);
}

MoneyResult MemberStore::ToggleCard(std::int64_t account_id, std::int64_t now, MemberCard* out) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  auto card = CardOn(*db, account_id);
  if (!card) return MoneyResult::kNotFound;
  if (card->started != 0) {
    if (!PauseOn(*db, *card, now)) return MoneyResult::kError;
  } else {
    // Only starting needs seconds; a running card can be paused even after its time is spent. A
    // missing card is kNotFound, an empty one kNoMoney.
    if (card->seconds_left <= 0) return MoneyResult::kNoMoney;
    Stmt start(*db, "UPDATE cards SET started = ?, prior_plan = ? WHERE account_id = ?");
    // The current plan must be read before SetPlanByName replaces it; read afterwards, prior_plan
    // would name the card's own plan.
    start.Bind(1, now).Bind(2, PlanNameOf(*db, account_id)).Bind(3, account_id);
    if (!start.Run() || !SetPlanByName(*db, account_id, card->plan) ||
        !InsertPushRow(*db, account_id, "user", "", now)) {
      return MoneyResult::kError;
    }
  }
  // Read again so that out shows the stored result of either branch, such as the balance PauseOn
  // reduced.
  card = CardOn(*db, account_id);
  if (!card || !tx.Commit()) return MoneyResult::kError;
  if (out) *out = *card;
  return MoneyResult::kDone;
}

std::vector<std::int64_t> MemberStore::ExpireCards(std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return {};
  std::vector<MemberCard> due;
  {
    // The scope ends this statement before the loop below opens transactions on the same
    // connection and updates the same table. A card started at 1000 with 600 seconds left is due
    // from 1600.
    Stmt s(
        *db,
        (std::string(kCardColumns) + "WHERE started <> 0 AND started + seconds_left <= ?").c_str());
    s.Bind(1, now);
    while (s.Step() == StepResult::kRow) due.push_back(ReadCard(s));
  }
  std::vector<std::int64_t> changed;
  for (const MemberCard& card : due) {
    // With a transaction per card, one that fails stays due for the next sweep while the others
    // are paused. A late sweep does not lengthen the run, since PauseOn caps it.
    Transaction tx(*db);
    if (tx.ok() && PauseOn(*db, card, now) && tx.Commit()) changed.push_back(card.account_id);
  }
  return changed;
}

std::vector<CardRun> MemberStore::CardRuns(std::int64_t account_id, int limit) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // PauseOn writes these rows, so a run still in progress is not among them.
  Stmt s(*db,
         "SELECT started, ended FROM card_runs WHERE account_id = ? ORDER BY started DESC "
         "LIMIT ?");
  s.Bind(1, account_id).Bind(2, limit);
  std::vector<CardRun> out;
  while (s.Step() == StepResult::kRow) out.push_back({s.Int(0), s.Int(1)});
  return out;
}

// ---- Invitations ----

std::optional<InviteCode> MemberStore::CodeOf(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, "SELECT account_id, code, my_share FROM invite_codes WHERE account_id = ?");
  s.Bind(1, account_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return InviteCode{s.Int(0), s.Text(1), s.Int(2)};
}

std::optional<InviteCode> MemberStore::CreateCode(std::int64_t account_id, std::int64_t now) {
  if (auto held = CodeOf(account_id)) return held;
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  for (int attempt = 0; attempt < 4; ++attempt) {
    InviteCode code{account_id, SecureToken(8), 50};
    // The insert is skipped either because the account already has a code or because the random
    // one is taken. The query below tells them apart: a row is the code another call has just
    // created, no row means a collision, and the next attempt draws a new token.
    Stmt s(*db,
           "INSERT INTO invite_codes(account_id, code, my_share, created) VALUES(?, ?, ?, ?) "
           "ON CONFLICT DO NOTHING");
    s.Bind(1, account_id).Bind(2, code.code).Bind(3, code.my_share).Bind(4, now);
    if (!s.Run()) return std::nullopt;
    if (s.Changes() == 1) return code;
    Stmt again(*db, "SELECT account_id, code, my_share FROM invite_codes WHERE account_id = ?");
    again.Bind(1, account_id);
    if (again.Step() == StepResult::kRow)
      return InviteCode{again.Int(0), again.Text(1), again.Int(2)};
  }
  return std::nullopt;
}

bool MemberStore::SetShare(std::int64_t account_id, std::int64_t my_share) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // The CHECK turns a share outside 0 to 100 into a failed Run. Existing bindings keep their
  // rewards, since Bind stores amounts and not the percentage.
  Stmt s(*db, "UPDATE invite_codes SET my_share = ? WHERE account_id = ?");
  s.Bind(1, my_share).Bind(2, account_id);
  return s.Run() && s.Changes() == 1;
}

MoneyResult MemberStore::Bind(std::int64_t invitee_id, std::string_view code, std::int64_t total,
                              std::int64_t now, InviteBind* out) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  Stmt find(*db, "SELECT account_id, my_share FROM invite_codes WHERE code = ?");
  find.Bind(1, code);
  if (find.Step() != StepResult::kRow || find.Int(0) == invitee_id) return MoneyResult::kNotFound;
  InviteBind b;
  b.invitee_id = invitee_id;
  b.inviter_id = find.Int(0);
  // The division rounds the inviter's part down and the invitee gets the remainder, so the parts
  // add up to total: 101 at a share of 50 gives 50 and 51.
  b.my_reward = total * find.Int(1) / 100;
  b.you_reward = total - b.my_reward;
  b.created = now;
  Stmt bind(*db,
            "INSERT INTO invite_binds(invitee_id, inviter_id, my_reward, you_reward, created) "
            "VALUES(?, ?, ?, ?, ?)");
  bind.Bind(1, b.invitee_id).Bind(2, b.inviter_id).Bind(3, b.my_reward).Bind(4, b.you_reward);
  bind.Bind(5, now);
  const StepResult rc = bind.Step();
  // A second binding of the same invitee stops here, before any reward is credited, and the first
  // inviter stays.
  if (rc == StepResult::kConstraint) return MoneyResult::kAlready;
  if (rc != StepResult::kDone) return MoneyResult::kError;
  // The inviter's part is not credited here; it stays in the binding until Withdraw. At a share of
  // 100 the invitee's part is 0, and neither ledger nor push row is written.
  if (b.you_reward > 0 && (InsertLedgerRow(*db, invitee_id, b.you_reward, "invited",
                                           std::to_string(invitee_id), now) != StepResult::kDone ||
                           !InsertPushRow(*db, invitee_id, "shop", "", now))) {
    return MoneyResult::kError;
  }
  if (!tx.Commit()) return MoneyResult::kError;
  if (out) *out = b;
  return MoneyResult::kDone;
}

std::optional<InviteBind> MemberStore::BindOf(std::int64_t invitee_id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db,
         "SELECT invitee_id, inviter_id, my_reward, you_reward, created FROM invite_binds "
         "WHERE invitee_id = ?");
  s.Bind(1, invitee_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return InviteBind{s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4)};
}

std::vector<InviteBind> MemberStore::BindsOf(std::int64_t inviter_id, int limit) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db,
         "SELECT invitee_id, inviter_id, my_reward, you_reward, created FROM invite_binds "
         "WHERE inviter_id = ? ORDER BY created DESC, invitee_id DESC LIMIT ?");
  s.Bind(1, inviter_id).Bind(2, limit);
  std::vector<InviteBind> out;
  while (s.Step() == StepResult::kRow)
    out.push_back({s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4)});
  return out;
}

std::int64_t MemberStore::WithdrawableOn(SqlConnection& db, std::int64_t account_id) {
  // No balance is stored: it is the rewards earned minus the amounts withdrawn, so 500 earned and
  // 300 taken leaves 200. COALESCE replaces the NULL that SUM gives over no rows.
  Stmt earned(db, "SELECT COALESCE(SUM(my_reward), 0) FROM invite_binds WHERE inviter_id = ?");
  earned.Bind(1, account_id);
  Stmt out(db, "SELECT COALESCE(SUM(amount), 0) FROM withdrawals WHERE account_id = ?");
  out.Bind(1, account_id);
  return OneNumber(earned) - OneNumber(out);
}

InviteFigures MemberStore::FiguresOf(std::int64_t inviter_id, std::int64_t recent_since) {
  auto db = pool_.Acquire();
  if (!db) return {};
  InviteFigures f;
  Stmt count(*db,
             "SELECT COUNT(*), COALESCE(SUM(my_reward), 0) FROM invite_binds "
             "WHERE inviter_id = ?");
  count.Bind(1, inviter_id);
  if (count.Step() == StepResult::kRow) {
    f.invited = count.Int(0);
    f.earned = count.Int(1);
  }
  Stmt recent(*db, "SELECT COUNT(*) FROM invite_binds WHERE inviter_id = ? AND created >= ?");
  recent.Bind(1, inviter_id).Bind(2, recent_since);
  f.invited_recently = OneNumber(recent);
  // An invitee has one binding at most, so the join counts no run twice. Runs from before the
  // binding count too.
  Stmt seconds(*db,
               "SELECT COALESCE(SUM(f.seconds), 0) FROM flow_runs f JOIN invite_binds b ON "
               "f.account_id = b.invitee_id WHERE b.inviter_id = ?");
  seconds.Bind(1, inviter_id);
  f.invitee_seconds = OneNumber(seconds);
  // Worked out from the other two: 500 earned with 200 still withdrawable means 300 withdrawn.
  f.withdrawn = f.earned - WithdrawableOn(*db, inviter_id);
  return f;
}

MoneyResult MemberStore::Withdraw(std::int64_t account_id, std::int64_t now, std::int64_t* amount) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  // The whole balance goes at once. The row inserted below lowers the next result of
  // WithdrawableOn, and a zero balance stops here because the table accepts only amounts above 0.
  const std::int64_t left = WithdrawableOn(*db, account_id);
  if (left <= 0) return MoneyResult::kNoMoney;
  // The withdrawal and its ledger row carry the same ref, which ties them together; the random
  // tail separates withdrawals within one second.
  const std::string ref = "W" + std::to_string(now) + SecureToken(10);
  Stmt s(*db,
         "INSERT INTO withdrawals(ref, account_id, amount, method, created) "
         "VALUES(?, ?, ?, ?, ?)");
  s.Bind(1, ref).Bind(2, account_id).Bind(3, left).Bind(4, "消费金").Bind(5, now);
  if (!s.Run() ||
      InsertLedgerRow(*db, account_id, left, "withdraw", ref, now) != StepResult::kDone ||
      !InsertPushRow(*db, account_id, "shop", "", now) || !tx.Commit()) {
    return MoneyResult::kError;
  }
  if (amount) *amount = left;
  return MoneyResult::kDone;
}

std::vector<Withdrawal> MemberStore::WithdrawalsOf(std::int64_t account_id, int limit) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db,
         "SELECT ref, amount, method, created FROM withdrawals WHERE account_id = ? "
         "ORDER BY created DESC, ref DESC LIMIT ?");
  s.Bind(1, account_id).Bind(2, limit);
  std::vector<Withdrawal> out;
  while (s.Step() == StepResult::kRow) out.push_back({s.Text(0), s.Int(1), s.Text(2), s.Int(3)});
  return out;
}

std::vector<RankEntry> MemberStore::Ranking(std::int64_t since) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // Inviters without a binding in the period are absent, not listed with 0; equal counts go by the
  // smaller id.
  Stmt s(*db,
         "SELECT inviter_id, COUNT(*) FROM invite_binds WHERE created >= ? GROUP BY inviter_id "
         "ORDER BY COUNT(*) DESC, inviter_id");
  s.Bind(1, since);
  std::vector<RankEntry> out;
  while (s.Step() == StepResult::kRow) out.push_back({s.Int(0), s.Int(1)});
  return out;
}

std::vector<InviteCode> MemberStore::Codes() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT account_id, code, my_share FROM invite_codes ORDER BY account_id");
  std::vector<InviteCode> out;
  while (s.Step() == StepResult::kRow) out.push_back({s.Int(0), s.Text(1), s.Int(2)});
  return out;
}

}  // namespace portlyn::server
