#include "app/ui_model.h"

namespace portlyn::app {

namespace {

void DeriveCard(CardRow& card) {
  card.line_text = card.local_address + " - " + card.line +
                   (card.protocol == Protocol::kHttp ? " - 绑定域名 " : " - 外网端口 ") +
                   card.remote;
}

// What every front end would otherwise compute from a caption or a text.
void Derive(ViewId what, Views& v) {
  switch (what) {
    case ViewId::kLoginPage:
    case ViewId::kMainWindow:  // a lost connection resets the captions
      v.login.register_code_enabled = v.login.register_code_caption == kCodeCaptionIdle;
      v.login.change_code_enabled = v.login.change_code_caption == kCodeCaptionIdle;
      break;
    case ViewId::kCards:
      for (CardRow& card : v.cards.rows) DeriveCard(card);
      break;
    case ViewId::kConsole:
      DeriveCard(v.console.card);
      v.console.black_list_in_force = v.console.numbers.access_mode == "黑名单";
      break;
    default:
      break;
  }
}

}  // namespace

void UiModel::Update(ViewId what, const std::function<void(Views&)>& edit) {
  {
    common::MutexLock lock(mutex_);
    edit(views_);
    Derive(what, views_);
  }
  front_end_.Changed(what);
}

}  // namespace portlyn::app
