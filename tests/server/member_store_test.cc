// The identity, membership card and invitation tables on the service's database
// (SQLite, and PostgreSQL in the "pg." run): each change that moves money is one
// ledger row, rewards and bindings happen once, the card's plan comes and goes.
#include "server/member_store.h"

#include <gtest/gtest.h>

#include "server/storage.h"
#include "server/temp_dir.h"
#include "server/test_database.h"

namespace portlyn::server {
namespace {

// The store is handed the time by its caller, so the tests move the clock by adding seconds to
// this value, without sleeping.
constexpr std::int64_t kNow = 1700000000;

// Each test starts from a newly opened storage holding two plans and two accounts, both on the
// "default" plan. Plans go in before the accounts because AddAccount dereferences the result of
// FindPlan.
class MemberStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.unavailable().empty()) GTEST_SKIP() << db_.unavailable();
    std::string error;
    storage_ = Storage::Open(db_.Settings(dir_.path()), &error);
    ASSERT_TRUE(storage_) << error;
    for (const char* name : {"default", "card"}) {
      Plan plan;
      plan.name = name;
      ASSERT_EQ(storage_->AddPlan(plan, nullptr), StoreResult::kOk);
    }
    alice_ = AddAccount("alice");
    bob_ = AddAccount("bob");
  }
  // EXPECT is used here because the ASSERT macros only work in functions returning void.
  std::int64_t AddAccount(const std::string& name) {
    Account a;
    a.name = name;
    a.email = name + "@example.com";
    a.password_hash = "h";
    a.plan_id = storage_->FindPlan("default")->id;
    a.reg_time = "2024-01-01 00:00:00";
    std::int64_t id = 0;
    EXPECT_EQ(storage_->AddAccount(a, &id), StoreResult::kOk);
    return id;
  }
  // Maps the account's current plan id back to a name, so a test can see a card switch the plan.
  // The result is empty when no listed plan has that id.
  std::string PlanOf(std::int64_t account) {
    const auto a = storage_->AccountById(account);
    for (const Plan& p : storage_->ListPlans()) {
      if (p.id == a->plan_id) return p.name;
    }
    return {};
  }
  MemberStore& members() { return storage_->members(); }
  PanelStore& panels() { return storage_->panels(); }

  // Members are destroyed in reverse order, so storage_ closes before the directory and the
  // database it uses go away.
  testing::TestDatabase db_;
  testing::TempDir dir_;
  std::unique_ptr<Storage> storage_;
  std::int64_t alice_ = 0;
  std::int64_t bob_ = 0;
};

TEST_F(MemberStoreTest, IdentityIsDecidedOnceAndItsRewardIsOneLedgerRow) {
  Identity id{alice_, "手机号", "张三", "11010519491231002X", "13800138000", "pending", "", kNow};
  // With no approved identity there is nothing to reward, so the claim is refused before the first
  // submission.
  EXPECT_EQ(members().ClaimReward(alice_, 100, kNow), MoneyResult::kNotFound);
  ASSERT_EQ(members().SubmitIdentity(id), MoneyResult::kDone);
  EXPECT_EQ(members().WaitingIdentities().size(), 1u);
  ASSERT_EQ(members().Decide(alice_, true, kNow, "{}"), MoneyResult::kDone);
  // Deciding consumes the pending state: a second decision finds nothing waiting, and an approved
  // identity can't be submitted again.
  EXPECT_EQ(members().Decide(alice_, true, kNow, "{}"), MoneyResult::kNotFound);
  EXPECT_EQ(members().SubmitIdentity(id), MoneyResult::kAlready);
  EXPECT_EQ(members().IdentityOf(alice_)->state, "ok");
  EXPECT_EQ(members().ClaimReward(alice_, 100, kNow), MoneyResult::kDone);
  EXPECT_EQ(members().ClaimReward(alice_, 100, kNow), MoneyResult::kAlready);
  // The sum stays at 100 after two claims, so the refused one added no row.
  EXPECT_EQ(panels().LedgerSum(alice_), 100);

  // A face check: renewed, then cancelled, leaves nothing waiting.
  Identity face{bob_, "支付宝", "李四", "11010519491231002X", "", "face", "F1", kNow};
  ASSERT_EQ(members().SubmitIdentity(face), MoneyResult::kDone);
  EXPECT_TRUE(members().RenewFace(bob_, "F1", kNow + 5));
  // Renewal needs the matching face id; the wrong one is refused and the creation time stays at
  // kNow + 5.
  EXPECT_FALSE(members().RenewFace(bob_, "F2", kNow + 5));
  EXPECT_EQ(members().IdentityByFace("F1")->created, kNow + 5);
  // A negative answer removes the identity altogether instead of keeping a refused one.
  EXPECT_EQ(members().FaceAnswer(bob_, "F1", false), MoneyResult::kDone);
  EXPECT_FALSE(members().IdentityOf(bob_).has_value());
  EXPECT_EQ(members().WaitingIdentities().size(), 0u);
}

TEST_F(MemberStoreTest, CardRunsItsPlanAndGoesBackWhenPausedOrSpent) {
  EXPECT_EQ(members().ToggleCard(alice_, kNow, nullptr), MoneyResult::kNotFound);
  ASSERT_TRUE(members().GrantCard(alice_, "card", 3600));
  ASSERT_TRUE(members().GrantCard(alice_, "card", 3600));  // hours add up
  MemberCard card;
  ASSERT_EQ(members().ToggleCard(alice_, kNow, &card), MoneyResult::kDone);
  EXPECT_EQ(card.started, kNow);
  EXPECT_EQ(PlanOf(alice_), "card");
  ASSERT_EQ(members().ToggleCard(alice_, kNow + 600, &card), MoneyResult::kDone);
  EXPECT_EQ(card.started, 0);
  // The two grants gave 7200 seconds and the run used 600, leaving 6600. A start time of 0 marks
  // the card as paused.
  EXPECT_EQ(card.seconds_left, 7200 - 600);
  EXPECT_EQ(PlanOf(alice_), "default");

  // Run again until its hours are spent: the sweep pauses it at the end.
  ASSERT_EQ(members().ToggleCard(alice_, kNow + 1000, &card), MoneyResult::kDone);
  // The 400 paused seconds cost nothing, so 6600 seconds remain from kNow + 1000. One second
  // earlier the sweep finds no card to expire.
  EXPECT_TRUE(members().ExpireCards(kNow + 1000 + 6599).empty());
  EXPECT_EQ(members().ExpireCards(kNow + 1000 + 6600), std::vector<std::int64_t>{alice_});
  EXPECT_EQ(members().CardOf(alice_)->seconds_left, 0);
  EXPECT_EQ(PlanOf(alice_), "default");
  // A spent card is still on record, hence kNoMoney here and not the kNotFound given to an account
  // without a card.
  EXPECT_EQ(members().ToggleCard(alice_, kNow + 9000, nullptr), MoneyResult::kNoMoney);
  const auto runs = members().CardRuns(alice_, 10);
  ASSERT_EQ(runs.size(), 2u);
  // Runs are listed newest first: this is the 6600 second run, ahead of the earlier one of 600.
  EXPECT_EQ(runs[0].ended - runs[0].started, 6600);
}

TEST_F(MemberStoreTest, InvitationBindsOnceSharesTheRewardAndWithdrawsOnce) {
  const auto code = members().CreateCode(alice_, kNow);
  ASSERT_TRUE(code);
  EXPECT_EQ(members().CreateCode(alice_, kNow)->code, code->code);  // the same code
  ASSERT_TRUE(members().SetShare(alice_, 70));
  InviteBind bind;
  // An account can't bind to its own code, and the refusal looks the same as for a code that isn't
  // found.
  EXPECT_EQ(members().Bind(alice_, code->code, 200, kNow, &bind), MoneyResult::kNotFound);
  ASSERT_EQ(members().Bind(bob_, code->code, 200, kNow, &bind), MoneyResult::kDone);
  // The share is the inviter's percentage: 70 of 100 on a reward of 200 gives 140, and the invited
  // account gets the remaining 60.
  EXPECT_EQ(bind.my_reward, 140);
  EXPECT_EQ(bind.you_reward, 60);
  EXPECT_EQ(members().Bind(bob_, code->code, 200, kNow, &bind), MoneyResult::kAlready);
  EXPECT_EQ(panels().LedgerSum(bob_), 60);

  const InviteFigures f = members().FiguresOf(alice_, kNow - 10);
  EXPECT_EQ(f.invited, 1);
  EXPECT_EQ(f.invited_recently, 1);
  EXPECT_EQ(f.earned, 140);
  EXPECT_EQ(f.withdrawn, 0);
  // Bob has invited nobody, so he doesn't appear in the ranking.
  const auto ranking = members().Ranking(0);
  ASSERT_EQ(ranking.size(), 1u);
  EXPECT_EQ(ranking[0].account_id, alice_);

  std::int64_t amount = 0;
  ASSERT_EQ(members().Withdraw(alice_, kNow, &amount), MoneyResult::kDone);
  EXPECT_EQ(amount, 140);
  // The first withdrawal took the full 140, so the second finds nothing left and the ledger sum
  // below stays at 140.
  EXPECT_EQ(members().Withdraw(alice_, kNow, &amount), MoneyResult::kNoMoney);
  EXPECT_EQ(panels().LedgerSum(alice_), 140);
  EXPECT_EQ(members().FiguresOf(alice_, 0).withdrawn, 140);
  EXPECT_EQ(members().WithdrawalsOf(alice_, 10).size(), 1u);
  // The stored balance must agree with the sum of the ledger rows after money has moved.
  EXPECT_EQ(panels().BalanceOf(alice_).money, panels().LedgerSum(alice_));
}

}  // namespace
}  // namespace portlyn::server
