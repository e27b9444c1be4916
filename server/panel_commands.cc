/*
 * Carries out one operator command on the database of a data directory and turns the outcome into
 * an exit code. RunPanelCommand checks the verb, works out which argument names the directory,
 * opens the storage and hands the whole argument list, directory included, to the verb's handler.
 * A handler matches the action word and the number of arguments, then prints its result and
 * returns 0, returns 1 through Fail with a message on stderr, or returns 2 for arguments it does
 * not know. Sums are held in fen and turned from and to yuan by ParseYuan and FenText.
 */
#include "server/panel_commands.h"

#include <cstdio>

#include "server/data_dir.h"
#include "server/member_requests.h"
#include "server/member_store.h"
#include "server/panel_requests.h"
#include "server/panel_store.h"
#include "server/storage.h"
#include "server/text_util.h"

namespace portlyn::server {

// Lists the forms the handlers below accept; a form added to a handler needs its line here too.
const char* const kPanelUsage = R"(  portlyn-server notice add DIR TITLE TEXT
  portlyn-server notice list DIR
  portlyn-server notice remove DIR ID
      the notices clients show
  portlyn-server product add DIR NAME PRICE PLAN [TEXT] [--no-refund]
  portlyn-server product list DIR
  portlyn-server product remove DIR NAME
      plans for sale (PRICE in yuan, e.g. 9.90; a purchase moves the account to PLAN)
  portlyn-server pay confirm DIR PAY_ID
      confirm that a top-up was paid (applied once); the owner's client is told
  portlyn-server balance DIR NAME
      an account's balance and the sum of its ledger
  portlyn-server verify DIR NAME ok|no
  portlyn-server verify list DIR
      approve or refuse an account's identity verification (the client is told)
  portlyn-server card add DIR NAME HOURS PLAN
  portlyn-server card list DIR
  portlyn-server card remove DIR NAME
      membership cards: hours of PLAN the account spends while its card runs
  portlyn-server invite list DIR
  portlyn-server invite reward DIR YUAN
  portlyn-server invite rule DIR TEXT
      invitation codes, the reward a binding shares out, the rule text clients show
)";

namespace {

// Returns 1 so that a handler can report and leave in one statement; 2 stays reserved for wrong
// arguments.
int Fail(const std::string& text) {
  std::fprintf(stderr, "portlyn-server: %s\n", text.c_str());
  return 1;
}

std::unique_ptr<Storage> OpenAt(const std::string& dir, std::string* error) {
  return OpenStorage(dir, error);
}

// args is {action, DIR, ...}: the directory at args[1] has been used by RunPanelCommand, so the
// handler's own values start at args[2].
int NoticeCommand(const std::vector<std::string>& args, Storage& storage) {
  PanelStore& panels = storage.panels();
  if (args[0] == "add" && args.size() == 4) {
    const std::int64_t id = panels.AddNotice(args[2], args[3], NowDateTimeText());
    // An id of 0 stands for a failed insert.
    if (id == 0) return Fail("the database refused the notice");
    std::printf("notice %lld added\n", static_cast<long long>(id));
    return 0;
  }
  if (args[0] == "list" && args.size() == 2) {
    for (const Notice& n : panels.ListNotices(1000)) {
      std::printf("%lld\t%s\t%s\t%s\n", static_cast<long long>(n.id), n.time.c_str(),
                  n.title.c_str(), n.text.c_str());
    }
    return 0;
  }
  if (args[0] == "remove" && args.size() == 3) {
    // Zero, a negative number or text that is not a whole number counts as a wrong argument (2),
    // while a valid id without a notice is a failure (1).
    auto id = ParseStrictInt(args[2], 1, INT64_MAX / 2);
    if (!id) return 2;
    return panels.RemoveNotice(*id) ? 0 : Fail("no such notice");
  }
  return 2;
}

// Takes the arguments by value because the flag is erased from them below.
int ProductCommand(std::vector<std::string> args, Storage& storage) {
  PanelStore& panels = storage.panels();
  bool refundable = true;
  // Removing the flag first lets the counts below ignore it: "add DIR NAME PRICE PLAN --no-refund"
  // goes from 6 arguments to 5 and is read as having no TEXT. The directory was taken from args[1]
  // before this, so the flag has to come after DIR.
  std::erase_if(args, [&](const std::string& a) {
    if (a != "--no-refund") return false;
    refundable = false;
    return true;
  });
  if (args[0] == "add" && (args.size() == 5 || args.size() == 6)) {
    auto price = ParseYuan(args[3]);
    if (!price) return Fail("the price is a number of yuan with at most two decimals");
    // The plan is checked now, since a product stores just the plan's name and a purchase moves
    // the account to it.
    if (!storage.FindPlan(args[4])) return Fail("no plan " + args[4]);
    Product p;
    p.name = args[2];
    // The price is kept in fen: "9.90" is stored as 990.
    p.price = *price;
    p.plan = args[4];
    p.refundable = refundable;
    if (args.size() == 6) p.text = args[5];
    return panels.AddProduct(p) ? 0 : Fail("the database refused the product");
  }
  if (args[0] == "list" && args.size() == 2) {
    for (const Product& p : panels.ListProducts()) {
      std::printf("%lld\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(p.id), p.name.c_str(),
                  FenText(p.price).c_str(), p.plan.c_str(), p.refundable ? "refund" : "no-refund",
                  p.text.c_str());
    }
    return 0;
  }
  if (args[0] == "remove" && args.size() == 3) {
    return panels.RemoveProduct(args[2]) ? 0 : Fail("no such product");
  }
  return 2;
}

int PayCommand(const std::vector<std::string>& args, Storage& storage) {
  if (args[0] != "confirm" || args.size() != 3) return 2;
  Payment payment;
  // payment is read only after kDone, when the confirmed amount is printed.
  switch (storage.panels().ConfirmPayment(args[2], NowEpochSeconds(), &payment)) {
    case MoneyResult::kDone:
      std::printf("payment %s confirmed: %s yuan\n", args[2].c_str(),
                  FenText(payment.amount).c_str());
      return 0;
    // Confirming a payment again is not an error: it changes nothing and exits with 0, so the
    // command can be repeated.
    case MoneyResult::kAlready:
      std::printf("payment %s was confirmed before; nothing changed\n", args[2].c_str());
      return 0;
    case MoneyResult::kNotFound:
      return Fail("no payment " + args[2]);
    default:
      return Fail("the database refused the confirmation");
  }
}

// This verb has no action word, so args is {DIR, NAME}.
int BalanceCommand(const std::vector<std::string>& args, Storage& storage) {
  if (args.size() != 2) return 2;
  auto account = storage.FindAccountByName(args[1]);
  if (!account) return Fail("no account " + args[1]);
  const Balance b = storage.panels().BalanceOf(account->id);
  // The stored balance and the sum of the ledger are printed side by side so that the operator can
  // compare them.
  std::printf("balance %s\ttopped up %s\tledger %s\n", FenText(b.money).c_str(),
              FenText(b.topped_up).c_str(),
              FenText(storage.panels().LedgerSum(account->id)).c_str());
  return 0;
}

// Falls back to the account's number, so a record whose account is gone still gets a readable line
// in a list.
std::string NameOf(Storage& storage, std::int64_t account_id) {
  auto account = storage.AccountById(account_id);
  return account ? account->name : std::to_string(account_id);
}

// verify DIR NAME ok|no, verify list DIR
int VerifyCommand(const std::vector<std::string>& args, Storage& storage) {
  MemberStore& members = storage.members();
  // "list" is tested first because in the other form args[0] is the directory.
  if (args[0] == "list" && args.size() == 2) {
    for (const Identity& id : members.WaitingIdentities()) {
      // The identity number goes through MaskDigits before it reaches the terminal.
      std::printf("%s\t%s\t%s\t%s\t%s\n", NameOf(storage, id.account_id).c_str(),
                  id.auth_type.c_str(), id.rname.c_str(), MaskDigits(id.idcard).c_str(),
                  id.state == "face" ? "face check not finished" : "waiting");
    }
    return 0;
  }
  if (args.size() != 3 || (args[2] != "ok" && args[2] != "no")) return 2;
  auto account = storage.FindAccountByName(args[1]);
  if (!account) return Fail("no account " + args[1]);
  auto id = members.IdentityOf(account->id);
  // A decision is possible only in state "pending"; an identity listed as "face check not
  // finished" has the state "face" and is turned away here.
  if (!id || id->state != "pending") return Fail("no identity of " + args[1] + " waits");
  const bool approve = args[2] == "ok";
  // The message for the client is built from the identity read above and handed over together with
  // the decision. Decide can still answer kNotFound, which is reported in the same words as the
  // check above.
  switch (members.Decide(account->id, approve, NowEpochSeconds(), DecisionMessage(*id, approve))) {
    case MoneyResult::kDone:
      std::printf("identity of %s %s\n", args[1].c_str(), approve ? "approved" : "refused");
      return 0;
    case MoneyResult::kNotFound:
      return Fail("no identity of " + args[1] + " waits");
    default:
      return Fail("the database refused the decision");
  }
}

int CardCommand(const std::vector<std::string>& args, Storage& storage) {
  MemberStore& members = storage.members();
  // The list form names no account, so it is handled before the lookup that the other forms share.
  if (args[0] == "list" && args.size() == 2) {
    for (const MemberCard& c : members.Cards()) {
      std::printf("%s\t%s\t%lld s left\t%s\n", NameOf(storage, c.account_id).c_str(),
                  c.plan.c_str(), static_cast<long long>(c.seconds_left),
                  c.started == 0 ? "paused" : "running");
    }
    return 0;
  }
  // Guards args[2], which both remaining forms use as the account name.
  if (args.size() < 3) return 2;
  auto account = storage.FindAccountByName(args[2]);
  if (!account) return Fail("no account " + args[2]);
  if (args[0] == "add" && args.size() == 5) {
    // The limit is ten years of 366 days, 24 * 366 * 10 = 87840 hours; times 3600 that is
    // 316224000 seconds, far from overflowing.
    auto hours = ParseStrictInt(args[3], 1, 24 * 366 * 10);
    if (!hours) return Fail("HOURS is a whole number of hours");
    if (!storage.FindPlan(args[4])) return Fail("no plan " + args[4]);
    return members.GrantCard(account->id, args[4], *hours * 3600)
               ? 0
               : Fail("the database refused the card");
  }
  if (args[0] == "remove" && args.size() == 3) {
    return members.RemoveCard(account->id) ? 0 : Fail("no card of " + args[2]);
  }
  return 2;
}

int InviteCommand(const std::vector<std::string>& args, Storage& storage) {
  if (args[0] == "list" && args.size() == 2) {
    // Reads the figures of an account once per code, so the time this takes grows with the number
    // of codes.
    for (const InviteCode& c : storage.members().Codes()) {
      const InviteFigures f = storage.members().FiguresOf(c.account_id, 0);
      std::printf("%s\t%s\t%lld %% to the inviter\t%lld invited\tearned %s\twithdrawn %s\n",
                  NameOf(storage, c.account_id).c_str(), c.code.c_str(),
                  static_cast<long long>(c.my_share), static_cast<long long>(f.invited),
                  FenText(f.earned).c_str(), FenText(f.withdrawn).c_str());
    }
    return 0;
  }
  if (args[0] == "reward" && args.size() == 3) {
    auto fen = ParseYuan(args[2]);
    if (!fen) return Fail("the reward is a number of yuan with at most two decimals");
    // Constants are stored as text, and this one in whole fen: "2.5" yuan is written as "250".
    return storage.SetConstant("invite_reward", std::to_string(*fen))
               ? 0
               : Fail("the database refused the reward");
  }
  if (args[0] == "rule" && args.size() == 3) {
    return storage.SetConstant("invite_rule", args[2]) ? 0 : Fail("the database refused the rule");
  }
  return 2;
}

}  // namespace

// The verb is tested before the storage is opened, so a foreign verb gets -1 without touching a
// database. The handlers check their arguments after the opening, so a directory that cannot be
// opened is reported before a wrong argument count.
int RunPanelCommand(const std::string& verb, const std::vector<std::string>& args) {
  if (verb != "notice" && verb != "product" && verb != "pay" && verb != "balance" &&
      verb != "verify" && verb != "card" && verb != "invite") {
    return -1;
  }
  // "balance DIR NAME" and "verify DIR NAME ok|no" name the directory first.
  const bool dir_first =
      verb == "balance" || (verb == "verify" && !args.empty() && args[0] != "list");
  // Ensures that the argument used as the directory exists, and with it args[0], which the
  // handlers compare.
  if (args.size() < (dir_first ? 1u : 2u)) return 2;
  std::string error;
  auto storage = OpenAt(dir_first ? args[0] : args[1], &error);
  if (!storage) return Fail(error);
  if (verb == "notice") return NoticeCommand(args, *storage);
  if (verb == "product") return ProductCommand(args, *storage);
  if (verb == "pay") return PayCommand(args, *storage);
  if (verb == "verify") return VerifyCommand(args, *storage);
  if (verb == "card") return CardCommand(args, *storage);
  if (verb == "invite") return InviteCommand(args, *storage);
  // The test at the top leaves "balance" as the only verb that gets here.
  return BalanceCommand(args, *storage);
}

}  // namespace portlyn::server
