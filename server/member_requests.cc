/*
 * Finds the handler for a request by its type in one table; the handler reads the fields it needs,
 * checks them, goes to the storage and sends one reply, for a refusal as for a success. The
 * handlers keep no state between requests: a face check begun by one request is found again by the
 * face id that the client sends back with the next. The store's result picks the message the user
 * reads. Creating an invitation code, changing its split or binding one also adds a "user" push
 * for the account.
 */
#include "server/member_requests.h"

#include <ctime>

#include "server/panel_requests.h"
#include "server/text_util.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

// Used both for the expiry check in Face and for the timeout texts sent to the client, so the two
// agree: a check created at second 1000 is accepted up to and including 1600.
constexpr std::int64_t kFaceSeconds = 10 * 60;
constexpr std::int64_t kDaySeconds = 24 * 3600;
constexpr int kLogRows = 50;
constexpr int kRankRows = 10;
// Passed with the invite_reward constant in the user information, in ShareText and in BindInvite.
// All three need the same pair, or the amounts shown would differ from the amount divided.
constexpr std::int64_t kInviteTotal = 200;  // fen, split between inviter and invitee
constexpr std::int64_t kRealNameReward = 100;
constexpr std::string_view kTryLater = "操作失败，请稍后再试";
// The captions name what the next click does, not the card's present state: a running card shows
// the pause caption, a paused one the open caption.
constexpr std::string_view kCardRun = "暂停会员卡";
constexpr std::string_view kCardPaused = "开启会员卡";
constexpr std::string_view kFacePrefix = "portlyn-face:";

constexpr std::string_view kAuthTexts[] = {
    "【实名认证说明】\r\n使用映射服务前请完成实名认证，认证信息只用于身份核验，不会展示给他人。",
    "【认证方式】\r\n手机号认证和未成年认证由运营人员审核；人脸认证请用支付宝扫描二维码完成。",
    "【认证奖励】\r\n认证通过后可在本页领取一次奖励消费金。",
};
constexpr std::string_view kInviteRule =
    "1. 开通邀请码后，把邀请码发给好友；好友在本页绑定后，双方各得一份奖励。\r\n"
    "2. 每个账号只能绑定一次邀请码，不能绑定自己的邀请码。\r\n"
    "3. 邀请奖励可随时提现到软件消费金，无需手续费。";

JsonDoc ReplyTo(std::string_view type) {
  JsonDoc r;
  r.SetText("type", "back " + std::string(type));
  return r;
}

// Knows two outcomes only; a handler that replies "wait" sets result and msg itself.
void Answer(JsonDoc& r, bool ok, std::string_view msg) {
  r.SetText("result", ok ? "ok" : "error");
  r.SetText("msg", msg);
}

// Lengths are in bytes, so 60 allows 20 Chinese characters of 3 UTF-8 bytes each. The loop needs
// unsigned char: as signed values the bytes from 0x80 up would be negative, count as below 0x20
// and get every Chinese name refused.
bool IsPersonName(std::string_view text) {
  if (text.size() < 2 || text.size() > 60) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '{' || c == '}' || c == '"' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

// Borrows the money format for hundredths of an hour: 5400 seconds become 150, which is 1.5 hours.
// The division drops the rest, so anything under 36 seconds counts as 0.
std::string HoursText(std::int64_t seconds) { return FenText(seconds * 100 / 3600); }

// Midnight of 1 January in the server's local time zone, for the year that now falls in.
std::int64_t YearStart(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Makes mktime work out summer time for January itself. The flag left by localtime_r belongs to
  // today's date and could shift the result by an hour.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::string TwoDigits(std::int64_t n) {
  return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
}

}  // namespace

// Keeps the first 3 and the last 4 characters, so a text of up to 7 has nothing between them to
// hide and comes back unchanged. A phone number of 11 digits gets 4 stars, an identity number of
// 18 gets 11.
std::string MaskDigits(std::string_view text) {
  if (text.size() <= 7) return std::string(text);
  return std::string(text.substr(0, 3)) + std::string(text.size() - 7, '*') +
         std::string(text.substr(text.size() - 4));
}

// 17 digits and a check character (ISO 7064 MOD 11-2).
bool IsIdCardNumber(std::string_view text) {
  static constexpr int kWeights[] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr std::string_view kChecks = "10X98765432";
  // Has to come before the loop and the read of text[17], which index without a check of their
  // own.
  if (text.size() != 18) return false;
  int sum = 0;
  for (int i = 0; i < 17; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    sum += (text[i] - '0') * kWeights[i];
  }
  // A small x is accepted for the comparison only; the caller's text stays as it was typed.
  const char last = text[17] == 'x' ? 'X' : text[17];
  // The remainder picks the expected character. For 110101200001011234 the weighted sum is 65, 65
  // % 11 is 10 and kChecks[10] is '2', so that number, ending in 4, is refused.
  return last == kChecks[sum % 11];
}

bool IsPhoneNumber(std::string_view text) {
  if (text.size() != 11 || text[0] != '1') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The reply type follows the way the identity was submitted, so the client gets the decision as an
// answer to the request it made: the face status for 支付宝, the plain verification for the others.
std::string DecisionMessage(const Identity& id, bool approve) {
  const bool face = id.auth_type == "支付宝";
  JsonDoc r = ReplyTo(face ? "real_name_auth_face_status" : "real_name_auth");
  Answer(r, approve,
         approve ? std::string_view("实名认证已通过")
                 : std::string_view("实名认证未通过，请核对信息后重新提交"));
  r.SetText("rname", id.rname);
  r.SetText("idcard", MaskDigits(id.idcard));
  // For a minor this field holds the word 未成年 instead of a number. That is 9 bytes in UTF-8, so
  // masking it would cut through its characters and leave broken text.
  if (!face) r.SetText("moblie", id.auth_type == "未成年" ? id.moblie : MaskDigits(id.moblie));
  return r.Serialise();
}

// Handles and Handle both search this table, so a new request needs one row here and a handler
// with the common signature. The first row that matches wins.
const MemberRequests::Route MemberRequests::kRoutes[] = {
    {"real_name_auth", &MemberRequests::RealName},
    {"real_name_auth_face", &MemberRequests::Face},
    {"refresh_qrcode", &MemberRequests::RefreshQr},
    {"get_auth_msg", &MemberRequests::AuthTexts},
    {"get_reward", &MemberRequests::Reward},
    {"ceo_card_change", &MemberRequests::CardChange},
    {"get_ceo_card_logs", &MemberRequests::CardLogs},
    {"apply_invite_id", &MemberRequests::ApplyInvite},
    {"see_invite_reward", &MemberRequests::SeeReward},
    {"change_invite_reward", &MemberRequests::ChangeReward},
    {"bind_invite", &MemberRequests::BindInvite},
    {"get_invite_info", &MemberRequests::InviteInfo},
    {"get_invite_logs", &MemberRequests::InviteLogs},
    {"get_out_money_logs", &MemberRequests::WithdrawLogs},
    {"get_invite_ranking", &MemberRequests::Ranking},
    {"out_money", &MemberRequests::Withdraw},
    {"get_invite_rule", &MemberRequests::Rule},
    {"get_out_info", &MemberRequests::WithdrawInfo},
};

bool MemberRequests::Handles(std::string_view type) const {
  for (const Route& r : kRoutes) {
    if (r.type == type) return true;
  }
  return false;
}

// A type without a row gets no reply at all, so callers ask Handles first if they need to know.
void MemberRequests::Handle(std::int64_t account, const JsonDoc& doc, const Send& send) {
  const std::string type = doc.GetText("type");
  for (const Route& r : kRoutes) {
    if (r.type == type) {
      (this->*r.handler)(account, doc, send);
      return;
    }
  }
}

// Adds members only for what the account has: a verified identity, a card, a code, a binding. A
// part that does not apply leaves its members out of the document.
void MemberRequests::FillMemberInfo(JsonDoc* doc, std::int64_t account) {
  MemberStore& m = storage_.members();
  if (auto id = m.IdentityOf(account); id && id->state == "ok") {
    doc->SetText("rname", id->rname);
    doc->SetText("idcard", MaskDigits(id->idcard));
    // Only the phone way has a number to show; for the other ways the name of the way itself
    // stands in the field.
    doc->SetText("moblie", id->auth_type == "手机号" ? MaskDigits(id->moblie) : id->auth_type);
    doc->SetText("real_name_time", TimeText(id->decided));
    doc->SetText("auth_num", "1");
  }
  if (auto card = m.CardOf(account)) {
    const std::int64_t now = NowEpochSeconds();
    // A paused card (started is 0) keeps its time as stored. For a running one the time since the
    // start comes off: 7200 seconds left and a start 1800 seconds ago give 5400. The floor of 0
    // covers a run that has outlasted the card.
    const std::int64_t left =
        card->started == 0 ? card->seconds_left
                           : std::max<std::int64_t>(0, card->seconds_left - (now - card->started));
    doc->SetText("ceo_card_id", std::to_string(account));
    doc->SetText("ceo_card_hours", HoursText(left));
    doc->SetText("ceo_card_start_time", card->started == 0 ? "" : TimeText(card->started));
    doc->SetText("ceo_card_group", card->plan);
  }
  if (auto code = m.CodeOf(account)) {
    const std::int64_t total = StorageConstant(storage_, "invite_reward", kInviteTotal);
    doc->SetText("invite_id", code->code);
    doc->SetText("invite_status", "1");
    doc->SetText("my_reward", FenText(total * code->my_share / 100));
    // The second part is what remains after the first, not a percentage of its own, so rounding
    // loses nothing: a total of 205 fen at 30 % gives 61 and 144, which again make 205.
    doc->SetText("you_reward", FenText(total - total * code->my_share / 100));
    doc->SetText("invite_reward", FenText(total));
  }
  if (auto bind = m.BindOf(account)) {
    auto inviter = storage_.AccountById(bind->inviter_id);
    doc->SetText("invite_name", inviter ? inviter->name : std::string());
  }
}

// ---- Identity verification ----

std::string MemberRequests::FaceMessage(const Identity& id, std::string_view result,
                                        std::string_view msg) {
  JsonDoc r = ReplyTo("real_name_auth_face");
  r.SetText("result", result);
  r.SetText("msg", msg);
  r.SetText("id", id.face_id);
  r.SetText("rname", id.rname);
  r.SetText("idcard", MaskDigits(id.idcard));
  r.SetText("timeout", TimeText(id.created + kFaceSeconds));
  // Only an open face check carries the QR text. Once the state has moved on the member is left
  // out, so the caller must set the state before it builds the message.
  if (id.state == "face") r.SetText("qrcode", std::string(kFacePrefix) + id.face_id);
  return r.Serialise();
}

void MemberRequests::RealName(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r = ReplyTo("real_name_auth");
  const std::string type = doc.GetText("auth_type");
  // The record is filled before the checks, but it reaches the store only when all of them have
  // passed.
  Identity id;
  id.account_id = account;
  id.auth_type = type;
  id.rname = std::string(Trim(doc.GetText("rname")));
  id.idcard = std::string(Trim(doc.GetText("idcard")));
  // A minor's record gets the fixed word whatever number was sent along, and the phone check below
  // is skipped for it.
  id.moblie = type == "未成年" ? std::string("未成年") : std::string(Trim(doc.GetText("moblie")));
  // A face check waits for the client's answer in state "face" and has an id to find it by; the
  // other ways go straight to "pending" with an empty id.
  id.state = type == "支付宝" ? "face" : "pending";
  id.face_id = type == "支付宝" ? "F" + SecureToken(16) : std::string();
  id.created = NowEpochSeconds();
  if (type != "手机号" && type != "支付宝" && type != "未成年") {
    Answer(r, false, "请选择认证方式");
  } else if (!IsPersonName(id.rname)) {
    Answer(r, false, "请填写真实姓名");
  } else if (!IsIdCardNumber(id.idcard)) {
    Answer(r, false, "身份证号码格式有误");
  } else if (type == "手机号" && !IsPhoneNumber(id.moblie)) {
    Answer(r, false, "手机号码格式有误");
  } else {
    switch (storage_.members().SubmitIdentity(id)) {
      case MoneyResult::kDone:
        if (type == "支付宝") {
          // Sends the face reply, which has another type than r, and returns at once, so that the
          // send at the end does not answer a second time.
          send(FaceMessage(id, "ok", "请用支付宝扫描二维码完成人脸验证"));
          return;
        }
        r.SetText("result", "wait");
        r.SetText("msg", "实名信息已提交，请等待审核");
        break;
      case MoneyResult::kAlready:
        Answer(r, false, "你的实名认证已通过，无需重复认证");
        break;
      default:
        Answer(r, false, kTryLater);
    }
  }
  send(r.Serialise());
}

void MemberRequests::Face(std::int64_t account, const JsonDoc& doc, const Send& send) {
  const std::string face_id = doc.GetText("face_id");
  const bool done = doc.GetText("face_type") == "yes";
  auto id = storage_.members().IdentityOf(account);
  // The test for an empty id matters: identities submitted in the other ways have an empty
  // face_id, and a request without one would otherwise match them.
  const bool current = id && id->face_id == face_id && !face_id.empty();
  JsonDoc r = ReplyTo("real_name_auth_face");
  if (!current) {
    Answer(r, false, "人脸验证不存在或已结束，请重新提交");
    send(r.Serialise());
    return;
  }
  // Only a confirmation can come too late; a cancellation goes through at any time. The state is
  // tested as well, so a check already answered is not reported as expired.
  if (done && id->state == "face" && id->created + kFaceSeconds < NowEpochSeconds()) {
    send(FaceMessage(*id, "error", "二维码已过期，请刷新二维码后重新验证"));
    return;
  }
  const MoneyResult result = storage_.members().FaceAnswer(account, face_id, done);
  if (!done) {
    Answer(r, result == MoneyResult::kDone,
           result == MoneyResult::kDone ? std::string_view("已取消人脸验证")
                                        : std::string_view(kTryLater));
    send(r.Serialise());  // no "id": the client forgets the face check
    return;
  }
  if (result != MoneyResult::kDone) {
    send(FaceMessage(*id, "error", "人脸验证已提交，请等待审核"));
    return;
  }
  // The record was read before FaceAnswer ran, so its state is brought up to date here; with
  // "pending" FaceMessage leaves the QR text out.
  id->state = "pending";
  send(FaceMessage(*id, "wait", "人脸验证已提交，请等待审核"));
}

void MemberRequests::RefreshQr(std::int64_t account, const JsonDoc& doc, const Send& send) {
  const std::string face_id = doc.GetText("face_id");
  JsonDoc r = ReplyTo("refresh_qrcode");
  if (face_id.empty() || !storage_.members().RenewFace(account, face_id, NowEpochSeconds())) {
    Answer(r, false, "人脸验证不存在或已结束，请重新提交");
  } else {
    Answer(r, true, "二维码已刷新");
    // The face id stays the same, so the client's later answer still matches in Face; the new
    // token after the slash is what sets this QR text apart from the one before.
    r.SetText("qrcode", std::string(kFacePrefix) + face_id + "/" + SecureToken(6));
    r.SetText("timeout", TimeText(NowEpochSeconds() + kFaceSeconds));
  }
  send(r.Serialise());
}

// A background request: texts only, no message box.
void MemberRequests::AuthTexts(std::int64_t, const JsonDoc&, const Send& send) {
  JsonDoc r = ReplyTo("get_auth_msg");
  r.SetText("result", "ok");
  // The bound has to match the number of entries in kAuthTexts. Keys count from 1, the array from
  // 0. A stored text replaces the built-in one, but storing an empty text brings the built-in one
  // back.
  for (int i = 0; i < 3; ++i) {
    const std::string key = "auth_msg" + std::to_string(i + 1);
    const std::string set = storage_.GetConstant(key);
    r.SetText(key, set.empty() ? std::string(kAuthTexts[i]) : set);
  }
  send(r.Serialise());
}

void MemberRequests::Reward(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r = ReplyTo("get_reward");
  if (doc.GetText("auth") != "real_name") {
    Answer(r, false, "没有可领取的奖励");
    send(r.Serialise());
    return;
  }
  // Read once, so the amount handed to the store and the amount named in the message are the same.
  const std::int64_t reward = StorageConstant(storage_, "real_name_reward", kRealNameReward);
  switch (storage_.members().ClaimReward(account, reward, NowEpochSeconds())) {
    case MoneyResult::kDone:
      Answer(r, true, "领取成功，获得 " + FenText(reward) + " 元消费金");
      break;
    case MoneyResult::kAlready:
      Answer(r, false, "该奖励已经领取过了");
      break;
    case MoneyResult::kNotFound:
      Answer(r, false, "请先完成实名认证");
      break;
    default:
      Answer(r, false, kTryLater);
  }
  send(r.Serialise());
}

// ---- The membership card ----

void MemberRequests::CardChange(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r = ReplyTo("ceo_card_change");
  auto card = storage_.members().CardOf(account);
  // Starts as done for an account with a card, so a click that asks for the state the card is
  // already in is answered "ok" with that state.
  MoneyResult result = card ? MoneyResult::kDone : MoneyResult::kNotFound;
  // A caption the client shows from before (a second click) changes nothing.
  const std::string asked = doc.GetText("title");
  const bool running = card && card->started != 0;
  // With the card running, the open caption is a repeat and is ignored, while the pause caption
  // toggles. A title that is neither caption toggles too. Without a card nothing is toggled.
  const bool wanted =
      card && !((asked == kCardPaused && running) || (asked == kCardRun && !running));
  if (wanted) result = storage_.members().ToggleCard(account, NowEpochSeconds(), &*card);
  // Read again after the toggle, which is handed the card to work on; running above still holds
  // the state from before. True implies a card, so the uses of card below that depend on it are
  // valid.
  const bool now_running = card && card->started != 0;
  r.SetText("result", result == MoneyResult::kDone ? "ok" : "error");
  r.SetText("msg", result == MoneyResult::kNotFound  ? std::string("你还没有会员卡")
                   : result == MoneyResult::kNoMoney ? std::string("会员卡时长已用完")
                   : result != MoneyResult::kDone    ? std::string(kTryLater)
                   : now_running                     ? "会员卡已开启，套餐 " + card->plan
                                                     : std::string("会员卡已暂停"));
  r.SetText("title", now_running ? kCardRun : kCardPaused);
  r.SetText("start_time", now_running ? TimeText(card->started) : std::string());
  r.SetText("hours", HoursText(card ? card->seconds_left : 0));
  send(r.Serialise());
}

void MemberRequests::CardLogs(std::int64_t account, const JsonDoc&, const Send& send) {
  std::vector<JsonDoc> entries;
  for (const CardRun& run : storage_.members().CardRuns(account, kLogRows)) {
    JsonDoc e;
    e.SetText("start_time", TimeText(run.started));
    e.SetText("end_time", TimeText(run.ended));
    e.SetText("hours", HoursText(run.ended - run.started));
    entries.push_back(std::move(e));
  }
  JsonDoc r = ReplyTo("get_ceo_card_logs");
  r.SetText("result", "ok");
  r.SetText("data", ListText(entries));
  send(r.Serialise());
}

// ---- Invitations ----

std::string MemberRequests::ShareText(std::int64_t my_share) {
  const std::int64_t total = StorageConstant(storage_, "invite_reward", kInviteTotal);
  // Must split exactly as the user information does: the inviter's part is rounded down and the
  // invited user gets the rest.
  const std::int64_t mine = total * my_share / 100;
  return "邀请人获得 " + FenText(mine) + " 元，被邀请人获得 " + FenText(total - mine) + " 元";
}

void MemberRequests::ApplyInvite(std::int64_t account, const JsonDoc&, const Send& send) {
  JsonDoc r = ReplyTo("apply_invite_id");
  // Has to be read before CreateCode, because afterwards an account with an old code could not be
  // told from one with a new code. It decides both the wording and whether a push is added.
  const bool had = storage_.members().CodeOf(account).has_value();
  const auto code = storage_.members().CreateCode(account, NowEpochSeconds());
  if (code && !had) storage_.panels().AddPush(account, "user", "", NowEpochSeconds());
  Answer(r, code.has_value(),
         !code ? std::string(kTryLater)
         : had ? "你的邀请码是 " + code->code
               : "邀请码已开通：" + code->code);
  send(r.Serialise());
}

void MemberRequests::SeeReward(std::int64_t account, const JsonDoc&, const Send& send) {
  JsonDoc r = ReplyTo("see_invite_reward");
  const auto code = storage_.members().CodeOf(account);
  Answer(r, code.has_value(),
         code ? "当前奖励：" + ShareText(code->my_share) + "。是否随机更换奖励比例？"
              : std::string("请先申请开通邀请码"));
  send(r.Serialise());
}

void MemberRequests::ChangeReward(std::int64_t account, const JsonDoc&, const Send& send) {
  JsonDoc r = ReplyTo("change_invite_reward");
  const auto code = storage_.members().CodeOf(account);
  if (!code) {
    Answer(r, false, "请先申请开通邀请码");
    send(r.Serialise());
    return;
  }
  // A share of 10 % to 90 % other than the one held.
  std::int64_t share = code->my_share;
  // Each character gives one try: 'a' is 97, 97 % 9 is 7, so the share is 80. The first try that
  // differs from the held share ends the loop. If all of them hit the held share, it is simply
  // stored again.
  for (char c : SecureToken(16)) {
    share = 10 * (1 + static_cast<unsigned char>(c) % 9);
    if (share != code->my_share) break;
  }
  const bool ok = storage_.members().SetShare(account, share);
  if (ok) storage_.panels().AddPush(account, "user", "", NowEpochSeconds());
  Answer(r, ok, ok ? std::string_view("奖励比例已更换") : kTryLater);
  // After a failure the share read at the start is still the valid one, so that is what the client
  // is shown.
  r.SetText("reward", ShareText(ok ? share : code->my_share));
  send(r.Serialise());
}

void MemberRequests::BindInvite(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r = ReplyTo("bind_invite");
  const std::string code(Trim(doc.GetText("invite_id")));
  InviteBind bind;
  const std::int64_t total = StorageConstant(storage_, "invite_reward", kInviteTotal);
  // An empty code or one over 32 bytes never reaches the store and is answered like a code that
  // does not exist.
  const MoneyResult result =
      code.empty() || code.size() > 32
          ? MoneyResult::kNotFound
          : storage_.members().Bind(account, code, total, NowEpochSeconds(), &bind);
  if (result == MoneyResult::kDone) {
    auto inviter = storage_.AccountById(bind.inviter_id);
    Answer(r, true, "邀请码绑定成功");
    // The binding stands even if the inviter's account cannot be found; the name is then empty.
    // The record in bind is read only after kDone.
    r.SetText("user", inviter ? inviter->name : std::string());
    r.SetText("reward", "你获得 " + FenText(bind.you_reward) + " 元消费金");
    storage_.panels().AddPush(account, "user", "", NowEpochSeconds());
  } else {
    Answer(r, false,
           result == MoneyResult::kAlready    ? std::string_view("你已经绑定过邀请码了")
           : result == MoneyResult::kNotFound ? std::string_view("邀请码不存在或不能绑定")
                                              : kTryLater);
  }
  send(r.Serialise());
}

void MemberRequests::InviteInfo(std::int64_t account, const JsonDoc&, const Send& send) {
  const std::int64_t now = NowEpochSeconds();
  // The start of the 30-day window for the recent figure, counted back from this moment and not
  // from a midnight.
  const InviteFigures f = storage_.members().FiguresOf(account, now - 30 * kDaySeconds);
  JsonDoc r = ReplyTo("get_invite_info");
  r.SetText("result", "ok");
  r.SetText("1", std::to_string(f.invited));
  r.SetText("2", std::to_string(f.invited_recently));
  r.SetText("3", HoursText(f.invitee_seconds));
  r.SetText("4", FenText(f.earned));
  r.SetText("5", FenText(f.withdrawn));
  // What can still be withdrawn: 500 fen earned and 300 withdrawn leave 200.
  r.SetText("6", FenText(f.earned - f.withdrawn));
  send(r.Serialise());
}

void MemberRequests::InviteLogs(std::int64_t account, const JsonDoc&, const Send& send) {
  std::vector<JsonDoc> entries;
  for (const InviteBind& b : storage_.members().BindsOf(account, kLogRows)) {
    JsonDoc e;
    e.SetText("invite_time", TimeText(b.created));
    e.SetText("invite_uid", std::to_string(b.invitee_id));
    e.SetText("msg", "绑定了你的邀请码");
    e.SetText("my_reward", FenText(b.my_reward));
    entries.push_back(std::move(e));
  }
  JsonDoc r = ReplyTo("get_invite_logs");
  r.SetText("result", "ok");
  // Counts the entries in this reply, so it is no total of the account's invitations once the row
  // limit cuts the list.
  r.SetText("num", std::to_string(entries.size()));
  r.SetText("logs", ListText(entries));
  send(r.Serialise());
}

void MemberRequests::WithdrawLogs(std::int64_t account, const JsonDoc&, const Send& send) {
  std::vector<JsonDoc> entries;
  for (const Withdrawal& w : storage_.members().WithdrawalsOf(account, kLogRows)) {
    JsonDoc e;
    e.SetText("out_time", TimeText(w.created));
    e.SetText("out_money", FenText(w.amount));
    e.SetText("out_method", NoBraces(w.method));
    e.SetText("status", "已到账");
    entries.push_back(std::move(e));
  }
  JsonDoc r = ReplyTo("get_out_money_logs");
  r.SetText("result", "ok");
  r.SetText("num", std::to_string(entries.size()));
  r.SetText("logs", ListText(entries));
  send(r.Serialise());
}

void MemberRequests::Ranking(std::int64_t account, const JsonDoc& doc, const Send& send) {
  // Only "1" asks for the current year; any other value, or none, ranks from time 0 on.
  const std::int64_t since = doc.GetText("year") == "1" ? YearStart(NowEpochSeconds()) : 0;
  const auto ranking = storage_.members().Ranking(since);
  std::vector<JsonDoc> entries;
  std::int64_t mine = 0;
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    if (ranking[i].account_id == account) mine = static_cast<std::int64_t>(i + 1);
    // Skips the entry but goes on with the loop, since the caller's own place may lie beyond the
    // rows sent: an account at index 13 is still found as number 14.
    if (i >= static_cast<std::size_t>(kRankRows)) continue;
    JsonDoc e;
    e.SetText("uid", std::to_string(ranking[i].account_id));
    e.SetText("invite_success_count", std::to_string(ranking[i].count));
    entries.push_back(std::move(e));
  }
  JsonDoc r = ReplyTo("get_invite_ranking");
  r.SetText("result", "ok");
  // Places start at 1, so 0 can mean that the account is not in the ranking. Place 7 is sent as
  // "07", place 14 as "14".
  r.SetText("my_rank", mine == 0 ? std::string("未上榜") : TwoDigits(mine));
  // Counts the whole ranking, while the list holds at most kRankRows of it.
  r.SetText("num", std::to_string(ranking.size()));
  r.SetText("rank_num", std::to_string(kRankRows));
  r.SetText("list", ListText(entries));
  send(r.Serialise());
}

void MemberRequests::Withdraw(std::int64_t account, const JsonDoc&, const Send& send) {
  JsonDoc r = ReplyTo("out_money");
  std::int64_t amount = 0;
  // The request names no sum that is read here; the store reports the amount through the pointer,
  // and it is shown only after kDone.
  const MoneyResult result = storage_.members().Withdraw(account, NowEpochSeconds(), &amount);
  Answer(r, result == MoneyResult::kDone,
         result == MoneyResult::kDone ? "提现成功，" + FenText(amount) + " 元已转入软件消费金"
         : result == MoneyResult::kNoMoney ? std::string("没有可以提现的邀请奖励")
                                           : std::string(kTryLater));
  send(r.Serialise());
}

void MemberRequests::Rule(std::int64_t, const JsonDoc&, const Send& send) {
  JsonDoc r = ReplyTo("get_invite_rule");
  // As with the verification texts, a stored rule replaces the built-in one and an empty one does
  // not.
  const std::string set = storage_.GetConstant("invite_rule");
  r.SetText("result", "ok");
  r.SetText("rule", set.empty() ? std::string(kInviteRule) : set);
  send(r.Serialise());
}

void MemberRequests::WithdrawInfo(std::int64_t account, const JsonDoc&, const Send& send) {
  const InviteFigures f = storage_.members().FiguresOf(account, 0);
  JsonDoc r = ReplyTo("get_out_info");
  r.SetText("result", "ok");
  r.SetText("out_money", FenText(f.withdrawn));
  // Invitation rewards are withdrawn to the software balance, so this repeats the whole sum and
  // the 支付宝 part is a fixed 0.
  r.SetText("app_money", FenText(f.withdrawn));
  r.SetText("zfb_money", FenText(0));
  send(r.Serialise());
}

}  // namespace portlyn::server
