#include "server/panel_commands.h"

#include <cstdio>

#include "server/data_dir.h"
#include "server/panel_requests.h"
#include "server/panel_store.h"
#include "server/storage.h"
#include "server/text_util.h"

namespace portlyn::server {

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
)";

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "portlyn-server: %s\n", text.c_str());
  return 1;
}

std::unique_ptr<Storage> OpenAt(const std::string& dir, std::string* error) {
  return OpenStorage(dir, error);
}

int NoticeCommand(const std::vector<std::string>& args, Storage& storage) {
  PanelStore& panels = storage.panels();
  if (args[0] == "add" && args.size() == 4) {
    const std::int64_t id = panels.AddNotice(args[2], args[3], NowDateTimeText());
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
    auto id = ParseStrictInt(args[2], 1, INT64_MAX / 2);
    if (!id) return 2;
    return panels.RemoveNotice(*id) ? 0 : Fail("no such notice");
  }
  return 2;
}

int ProductCommand(std::vector<std::string> args, Storage& storage) {
  PanelStore& panels = storage.panels();
  bool refundable = true;
  std::erase_if(args, [&](const std::string& a) {
    if (a != "--no-refund") return false;
    refundable = false;
    return true;
  });
  if (args[0] == "add" && (args.size() == 5 || args.size() == 6)) {
    auto price = ParseYuan(args[3]);
    if (!price) return Fail("the price is a number of yuan with at most two decimals");
    if (!storage.FindPlan(args[4])) return Fail("no plan " + args[4]);
    Product p;
    p.name = args[2];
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
  switch (storage.panels().ConfirmPayment(args[2], NowEpochSeconds(), &payment)) {
    case MoneyResult::kDone:
      std::printf("payment %s confirmed: %s yuan\n", args[2].c_str(),
                  FenText(payment.amount).c_str());
      return 0;
    case MoneyResult::kAlready:
      std::printf("payment %s was confirmed before; nothing changed\n", args[2].c_str());
      return 0;
    case MoneyResult::kNotFound:
      return Fail("no payment " + args[2]);
    default:
      return Fail("the database refused the confirmation");
  }
}

int BalanceCommand(const std::vector<std::string>& args, Storage& storage) {
  if (args.size() != 2) return 2;
  auto account = storage.FindAccountByName(args[1]);
  if (!account) return Fail("no account " + args[1]);
  const Balance b = storage.panels().BalanceOf(account->id);
  std::printf("balance %s\ttopped up %s\tledger %s\n", FenText(b.money).c_str(),
              FenText(b.topped_up).c_str(),
              FenText(storage.panels().LedgerSum(account->id)).c_str());
  return 0;
}

}  // namespace

int RunPanelCommand(const std::string& verb, const std::vector<std::string>& args) {
  if (verb != "notice" && verb != "product" && verb != "pay" && verb != "balance") return -1;
  const bool dir_first = verb == "balance";
  if (args.size() < (dir_first ? 1u : 2u)) return 2;
  std::string error;
  auto storage = OpenAt(dir_first ? args[0] : args[1], &error);
  if (!storage) return Fail(error);
  if (verb == "notice") return NoticeCommand(args, *storage);
  if (verb == "product") return ProductCommand(args, *storage);
  if (verb == "pay") return PayCommand(args, *storage);
  return BalanceCommand(args, *storage);
}

}  // namespace portlyn::server
