// ServicePanels, continued: identity verification (phone, a minor's identity card,
// a face check with its QR picture), the verification's reward and texts, the
// membership card with its log, and invitations. Same threads as service_panels.cc.
#include "common/json_doc.h"
#include "control/control_channel.h"
#include "control/service_panels.h"

namespace portlyn::control {
namespace {

// OnCardLogs splits these from "data" with SplitDataList, while the three tables below go to
// SplitPieceList with the text of "logs" or "list"; a new table has to go with the splitter its
// reply uses.
const std::vector<std::string> kCardLogMembers = {"start_time", "end_time", "hours"};
const std::vector<std::string> kInviteLogMembers = {"invite_time", "invite_uid", "msg",
                                                    "my_reward"};
const std::vector<std::string> kWithdrawLogMembers = {"out_time", "out_money", "out_method",
                                                      "status"};
const std::vector<std::string> kRankMembers = {"uid", "invite_success_count"};

// Shown in a button's caption while its request is out. The reply handler of every such button has
// to write the normal caption back, whatever the result, or the button keeps saying this.
constexpr std::string_view kBusy = "请稍候";

// "【标题】\r\n正文" -> the title and the rest.
app::AuthText SplitAuthText(const std::string& text) {
  // For example "【提示】\r\n请核对" gives the title "提示" and the text "请核对". Text in front of the
  // bracket is kept in the text.
  app::AuthText out;
  const std::size_t open = text.find("【");
  // The search for the closing bracket starts at the opening one, so a stray "】" earlier in the
  // text is not taken for its partner. Without an opening bracket, close becomes npos too and one
  // test covers both cases.
  const std::size_t close = open == std::string::npos ? open : text.find("】", open);
  if (close == std::string::npos) {
    out.text = text;
    return out;
  }
  // Offsets are bytes: "【" takes three in UTF-8. In the example open is 0 and close is 9, so the
  // title is the 6 bytes from 3 on, and the 12 bytes of the bracketed title are erased.
  out.title = text.substr(open + 3, close - open - 3);
  const std::string marked = "【" + out.title + "】";
  out.text = text;
  out.text.erase(open, marked.size());
  // Only a line break directly behind the title goes. When nothing follows the title, open equals
  // the size, which compare accepts as an empty match.
  if (out.text.compare(open, 2, "\r\n") == 0) out.text.erase(open, 2);
  return out;
}

// Shared by OnRealName, OnFaceStatus and OnAuthTexts, so that a verification reads the same
// whether it was just made or is known from the user information.
std::string NameLine(std::string_view name) {
  return "恭喜" + std::string(name) + "，你的实名认证已通过";
}

// "3" becomes "03"; "12", an empty text and anything that is not a single digit stay as they are.
std::string TwoDigitRank(const std::string& rank) {
  return rank.size() == 1 && rank[0] >= '0' && rank[0] <= '9' ? "0" + rank : rank;
}

}  // namespace

// Ties each reply type to its handler. A reply's type is the request's "type" with "back " in
// front, so a request added below needs its row here; "back real_name_auth_face_status" is the one
// row no request here matches.
void ServicePanels::AddMemberHandlers() {
  using Member = void (ServicePanels::*)(const common::JsonDoc&);
  const std::pair<const char*, Member> routes[] = {
      {"back real_name_auth", &ServicePanels::OnRealName},
      {"back real_name_auth_face", &ServicePanels::OnFace},
      {"back refresh_qrcode", &ServicePanels::OnRefreshQr},
      {"back real_name_auth_face_status", &ServicePanels::OnFaceStatus},
      {"back get_auth_msg", &ServicePanels::OnAuthTexts},
      {"back get_reward", &ServicePanels::OnReward},
      {"back ceo_card_change", &ServicePanels::OnCardChange},
      {"back get_ceo_card_logs", &ServicePanels::OnCardLogs},
      {"back apply_invite_id", &ServicePanels::OnApplyInvite},
      {"back see_invite_reward", &ServicePanels::OnSeeReward},
      {"back change_invite_reward", &ServicePanels::OnChangeReward},
      {"back bind_invite", &ServicePanels::OnBindInvite},
      {"back get_invite_info", &ServicePanels::OnInviteInfo},
      {"back get_invite_logs", &ServicePanels::OnInviteLogs},
      {"back get_out_money_logs", &ServicePanels::OnWithdrawLogs},
      {"back get_invite_ranking", &ServicePanels::OnRanking},
      {"back out_money", &ServicePanels::OnWithdraw},
      {"back get_invite_rule", &ServicePanels::OnRule},
      {"back get_out_info", &ServicePanels::OnWithdrawInfo},
  };
  for (const auto& [type, member] : routes) Route(type, member);
}

// Works on the view handed to an Update, so it is to be called inside the handler's own Update.
// The counter rises with each reply, so a repeated message with the same text can still be told
// from no reply.
void ServicePanels::MemberNotice(const common::JsonDoc& doc, app::PanelsView& v) {
  v.member_msg = doc.GetText("msg");
  ++v.member_replies;
}

// ---- Requests ----

bool ServicePanels::VerifyIdentity(std::string_view auth_type, std::string_view phone,
                                   std::string_view name, std::string_view idcard) {
  common::JsonDoc r;
  r.SetText("type", "real_name_auth");
  r.SetText("auth_type", auth_type);
  // The key is spelled this way in the request, in the reply OnRealName reads and in the user
  // information OnAuthTexts reads; all of them have to stay alike.
  r.SetText("moblie", phone);
  r.SetText("rname", name);
  r.SetText("idcard", idcard);
  return Send(r.Serialise());
}

bool ServicePanels::AnswerFaceCheck(bool done, bool ask) {
  // A copy taken before the question, so the answer names the face check that was open when the
  // user was asked, even if a reply changes the view in the meantime. An empty id means no check
  // is open and nothing is sent.
  const std::string face_id = view().face_id;
  if (face_id.empty()) return false;
  // The question depends on the answer being given; with ask false the request goes out without
  // one.
  if (ask && !client_.front_end().Confirm(done ? app::kAskFaceDone : app::kAskFaceCancel))
    return false;
  common::JsonDoc r;
  r.SetText("type", "real_name_auth_face");
  r.SetText("face_id", face_id);
  r.SetText("face_type", done ? "yes" : "no");
  return Send(r.Serialise());
}

bool ServicePanels::RefreshFaceQr() {
  const std::string face_id = view().face_id;
  // A new picture can only be asked for an open check; OnFace sets the id and OnFaceStatus clears
  // it.
  if (face_id.empty()) return false;
  common::JsonDoc r;
  r.SetText("type", "refresh_qrcode");
  r.SetText("face_id", face_id);
  return Send(r.Serialise());
}

bool ServicePanels::ClaimReward() {
  // The last function restores the same caption that OnReward writes, so the text has to be
  // changed in both places.
  return SendMarked(R"({"type":"get_reward","auth":"real_name"})",
                    [](app::PanelsView& v) { v.reward_caption = std::string(kBusy); },
                    [](app::PanelsView& v) { v.reward_caption = "立即领取"; });
}

bool ServicePanels::FetchAuthTexts() { return Send(R"({"type":"get_auth_msg"})", true); }

bool ServicePanels::ChangeCard() {
  // The button's caption is itself sent as "title", and OnCardChange replaces it with the title of
  // the answer. Rewording a caption therefore changes the request, not just the display.
  std::string caption = view().card_caption;
  // Before the first answer the caption follows the user information.
  if (view().card_start_time.empty() && !channel_.UserInfo("ceo_card_start_time").empty())
    caption = "暂停会员卡";
  common::JsonDoc r;
  r.SetText("type", "ceo_card_change");
  r.SetText("title", caption);
  return Send(r.Serialise());
}

bool ServicePanels::FetchCardLogs() {
  return SendMarked(R"({"type":"get_ceo_card_logs"})",
                    [](app::PanelsView& v) { v.card_log_caption = std::string(kBusy); },
                    [](app::PanelsView& v) { v.card_log_caption = "刷新"; });
}

// Sends one of the plain invitation requests, whose only member is the type found in the table.
// Just two of them touch the view on the way: applying marks its button busy, and asking for a new
// offer drops the old one. The others pass functions that change nothing.
bool ServicePanels::Invite(app::InviteCall call) {
  static constexpr std::pair<app::InviteCall, const char*> kTypes[] = {
      {app::InviteCall::kApplyId, "apply_invite_id"},
      {app::InviteCall::kSeeReward, "see_invite_reward"},
      {app::InviteCall::kInfo, "get_invite_info"},
      {app::InviteCall::kLogs, "get_invite_logs"},
      {app::InviteCall::kWithdrawLogs, "get_out_money_logs"},
      {app::InviteCall::kRule, "get_invite_rule"},
      {app::InviteCall::kWithdrawInfo, "get_out_info"},
  };
  for (const auto& [which, type] : kTypes) {
    if (which != call) continue;
    common::JsonDoc r;
    r.SetText("type", type);
    return SendMarked(
        r.Serialise(),
        [call](app::PanelsView& v) {
          if (call == app::InviteCall::kApplyId) v.invite_apply_caption = std::string(kBusy);
          // Clearing the old offer keeps ChangeInviteReward from asking about it: with ask set,
          // that method refuses an empty offer until OnSeeReward has stored the new one.
          if (call == app::InviteCall::kSeeReward) v.invite_reward_offer.clear();
        },
        [call](app::PanelsView& v) {
          if (call == app::InviteCall::kApplyId) v.invite_apply_caption = "申请开通";
        });
  }
  // Reached only by a call that has no row in the table.
  return false;
}

bool ServicePanels::BindInvite(std::string_view code) {
  common::JsonDoc r;
  r.SetText("type", "bind_invite");
  r.SetText("invite_id", code);
  return SendMarked(
      r.Serialise(), [](app::PanelsView& v) { v.invite_bind_caption = std::string(kBusy); },
      [](app::PanelsView& v) { v.invite_bind_caption = "提交申请"; });
}

bool ServicePanels::FetchInviteRanking(bool this_year) {
  common::JsonDoc r;
  r.SetText("type", "get_invite_ranking");
  // "1" asks for this year's ranking, "0" for the other one; the flag travels as text.
  r.SetText("year", this_year ? "1" : "0");
  return Send(r.Serialise());
}

bool ServicePanels::WithdrawInvite(bool ask) {
  if (ask && !client_.front_end().Confirm(app::kAskWithdraw)) return false;
  return Send(R"({"type":"out_money"})");
}

bool ServicePanels::ChangeInviteReward(bool ask) {
  // The offer is the text OnSeeReward stored, and it serves as the question itself. So kSeeReward
  // has to be answered before this is called with ask set; without ask the offer is not looked at.
  const std::string offer = view().invite_reward_offer;
  if (ask && (offer.empty() || !client_.front_end().Confirm(offer))) return false;
  return SendMarked(R"({"type":"change_invite_reward"})",
                    [](app::PanelsView& v) { v.invite_change_caption = std::string(kBusy); },
                    [](app::PanelsView& v) { v.invite_change_caption = "随机更换"; });
}

// ---- Replies ----

void ServicePanels::OnRealName(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    v.verify_result = doc.GetText("result");
    // A refused verification leaves its message and result in the view but does not undo an
    // earlier success or its lines.
    if (!ok) return;
    v.verified = true;
    v.verify_name_line = NameLine(doc.GetText("rname"));
    const std::string phone = doc.GetText("moblie");
    // For a minor the phone member holds "未成年" instead of a number, and the line then names that
    // channel and leaves out the phone. With a number such as 100 it ends "，手机号码：100，认证渠道：手机号".
    v.verify_id_line = "身份证号：" + doc.GetText("idcard") +
                       (phone == "未成年" ? std::string("，认证渠道：未成年")
                                          : "，手机号码：" + phone + "，认证渠道：手机号");
  });
}

// Opens or closes the face check according to the id in the answer. An id is stored with its text
// and picture, which lets AnswerFaceCheck and RefreshFaceQr send; an empty id wipes all three, so
// both refuse again.
void ServicePanels::OnFace(const common::JsonDoc& doc) {
  Notice(doc);
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    v.face_id = doc.GetText("id");
    if (v.face_id.empty()) {
      v.face_text.clear();
      v.face_qrcode.clear();
      return;
    }
    v.face_text = "姓名：" + doc.GetText("rname") + "，身份证号码：" + doc.GetText("idcard") +
                  "，验证过期时间：" + doc.GetText("timeout");
    v.face_qrcode = doc.GetText("qrcode");
  });
}

void ServicePanels::OnRefreshQr(const common::JsonDoc& doc) {
  Notice(doc);
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    // An answer without a picture, such as a refusal, leaves the present one on show.
    if (doc.Has("qrcode")) v.face_qrcode = doc.GetText("qrcode");
  });
}

void ServicePanels::OnFaceStatus(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    v.verify_result = doc.GetText("result");
    // The check is over whether it succeeded or not, so its id, picture and text go before the
    // result is judged. From here on AnswerFaceCheck and RefreshFaceQr refuse until OnFace brings
    // a new id.
    v.face_id.clear();
    v.face_qrcode.clear();
    v.face_text.clear();
    if (!ok) return;
    v.verified = true;
    v.verify_name_line = NameLine(doc.GetText("rname"));
    v.verify_id_line = "身份证号：" + doc.GetText("idcard") + "，认证渠道：支付宝";
  });
}

void ServicePanels::OnAuthTexts(const common::JsonDoc& doc) {
  std::vector<app::AuthText> texts;
  for (const char* m : {"auth_msg1", "auth_msg2", "auth_msg3"}) {
    // Absent texts are skipped, not stored empty, so the list holds up to three entries and a
    // position does not tell which member an entry came from.
    if (doc.Has(m)) texts.push_back(SplitAuthText(doc.GetText(m)));
  }
  // An identity verified before this run: as the user information tells it.
  const std::string name = channel_.UserInfo("rname");
  const std::string idcard = channel_.UserInfo("idcard");
  const std::string channel = channel_.UserInfo("moblie");
  Update([&](app::PanelsView& v) {
    v.auth_texts = std::move(texts);
    ++v.auth_text_replies;
    // A verification already in the view wins over the user information, so a later fetch of the
    // texts does not overwrite the lines of OnRealName or OnFaceStatus. An empty name means the
    // user information knows of no verification.
    if (v.verified || name.empty()) return;
    v.verified = true;
    v.verify_name_line = NameLine(name);
    v.verify_id_line = "身份证号：" + idcard +
                       (channel == "未成年" || channel == "支付宝"
                            ? "，认证渠道：" + channel
                            : "，手机号码：" + channel + "，认证渠道：手机号");
  });
}

void ServicePanels::OnReward(const common::JsonDoc& doc) {
  Notice(doc);
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    v.reward_caption = "立即领取";
  });
}

void ServicePanels::OnCardChange(const common::JsonDoc& doc) {
  Notice(doc);
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    // An absent or empty title keeps the caption, which must not become empty because ChangeCard
    // sends it as the next request's title. Start time and hours are taken as they come, even when
    // empty.
    if (doc.Has("title") && !doc.GetText("title").empty()) v.card_caption = doc.GetText("title");
    v.card_start_time = doc.GetText("start_time");
    v.card_hours = doc.GetText("hours");
  });
  // Comes after the Update, so the card's new hours are already in the view when OnCardLogs
  // decides whether to fall back on the user information.
  FetchCardLogs();
}

void ServicePanels::OnCardLogs(const common::JsonDoc& doc) {
  const bool ok = doc.GetText("result") == "ok";
  auto rows =
      ok ? SplitDataList(doc.GetText("data"), kCardLogMembers) : std::vector<app::PanelRow>();
  // An ok answer without data means no rows, whatever the splitter makes of an empty text.
  if (ok && doc.GetText("data").empty()) rows.clear();
  // Before the card's first answer: the card as the user information tells it.
  const bool card = !channel_.UserInfo("ceo_card_id").empty();
  const std::string started = channel_.UserInfo("ceo_card_start_time");
  const std::string hours = channel_.UserInfo("ceo_card_hours");
  Update([&](app::PanelsView& v) {
    v.card_logs = std::move(rows);
    v.card_log_caption = "刷新";
    // Hours in the view mean the card is already described there, and the user information must
    // not replace it. Without a card id there is nothing to describe, and only the rows and the
    // caption change.
    if (!v.card_hours.empty() || !card) return;
    v.card_hours = hours;
    v.card_start_time = started;
    // A start time means the card is running, so the button offers to pause it; without one it
    // offers to start it.
    v.card_caption = started.empty() ? "开启会员卡" : "暂停会员卡";
  });
}

void ServicePanels::OnApplyInvite(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    v.invite_apply_caption = "申请开通";
    // A stand-by text that stays until OnInviteInfo finds a code in the user information.
    if (ok) v.invite_id_text = "正在生成 ID";
  });
  // The code comes with the user information the service sends before this answer.
  if (ok) Invite(app::InviteCall::kInfo);
}

void ServicePanels::OnSeeReward(const common::JsonDoc& doc) {
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    // On success the message is the offer, kept as the question for ChangeInviteReward. On error
    // it is an ordinary message, so the offer is emptied and the text goes out as a notice below.
    v.invite_reward_offer = doc.GetText("result") == "error" ? std::string() : doc.GetText("msg");
  });
  if (doc.GetText("result") == "error") Notice(doc);
}

void ServicePanels::OnChangeReward(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    v.invite_change_caption = "随机更换";
    // A refused change leaves the present reward on show.
    if (ok) v.invite_reward = doc.GetText("reward");
  });
}

void ServicePanels::OnBindInvite(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  Update([&](app::PanelsView& v) {
    MemberNotice(doc, v);
    v.invite_bind_caption = "提交申请";
    if (!ok) return;
    v.invite_bound_user = doc.GetText("user");
    v.invite_bound_reward = doc.GetText("reward");
    // Puts the placeholder back in place of the code just used; after a refusal the field keeps
    // what was entered, to be corrected and sent again.
    v.invite_bind_field = std::string(app::kInviteBindPlaceholder);
  });
}

void ServicePanels::OnInviteInfo(const common::JsonDoc& doc) {
  const bool ok = doc.GetText("result") == "ok";
  std::vector<std::string> figures;
  // The figures travel under the keys "1" to "6". The list has six entries in either case, with
  // the failure text in each one when the answer is not ok, so positions stay fixed.
  for (int i = 1; i <= 6; ++i)
    figures.push_back(ok ? doc.GetText(std::to_string(i)) : std::string(app::kFailed));
  const std::string code = channel_.UserInfo("invite_id");
  Update([&](app::PanelsView& v) {
    v.invite_figures = std::move(figures);
    v.invite_code = code;
    // An empty code does not replace the text, so the one OnApplyInvite set remains until the code
    // is there, while invite_code follows the user information even when it is empty.
    if (!code.empty()) v.invite_id_text = code;
  });
}

void ServicePanels::OnInviteLogs(const common::JsonDoc& doc) {
  OnRecords(doc, kInviteLogMembers, &app::PanelsView::invite_logs,
            &app::PanelsView::invite_logs_note);
}

void ServicePanels::OnWithdrawLogs(const common::JsonDoc& doc) {
  OnRecords(doc, kWithdrawLogMembers, &app::PanelsView::withdraw_logs,
            &app::PanelsView::withdraw_logs_note);
}

// Common part of the two record lists; the member pointers choose which rows and which note of the
// view are written. A failed answer empties the rows and puts the failure text in the note, so old
// records do not stay under it.
void ServicePanels::OnRecords(const common::JsonDoc& doc, const std::vector<std::string>& members,
                              std::vector<app::PanelRow> app::PanelsView::*rows_member,
                              std::string app::PanelsView::*note_member) {
  const bool ok = doc.GetText("result") == "ok";
  auto rows = ok ? SplitPieceList(doc.GetText("logs"), members) : std::vector<app::PanelRow>();
  Update([&](app::PanelsView& v) {
    v.*rows_member = std::move(rows);
    v.*note_member =
        ok ? "仅显示近期 " + doc.GetText("num") + " 条推广记录，更多记录需要联系客服调取"
           : std::string(app::kFailed);
  });
}

void ServicePanels::OnRanking(const common::JsonDoc& doc) {
  const bool ok = doc.GetText("result") == "ok";
  auto rows = ok ? SplitPieceList(doc.GetText("list"), kRankMembers) : std::vector<app::PanelRow>();
  Update([&](app::PanelsView& v) {
    v.ranking = std::move(rows);
    v.ranking_note = ok ? "\r\n参与人数：" + doc.GetText("num") + " 人，目前排行榜只开放前 " +
                              doc.GetText("rank_num") + " 位"
                        : std::string(app::kFailed);
    // With "my_rank" of "3" this reads "我的排名：03". A failure empties it, as the note already tells
    // of it.
    v.my_rank = ok ? "我的排名：" + TwoDigitRank(doc.GetText("my_rank")) : std::string();
  });
}

void ServicePanels::OnWithdraw(const common::JsonDoc& doc) {
  Notice(doc);
  Update([&](app::PanelsView& v) { MemberNotice(doc, v); });
}

void ServicePanels::OnRule(const common::JsonDoc& doc) {
  // Taken without looking at the result, so an answer without a rule leaves the text empty.
  Update([&](app::PanelsView& v) { v.invite_rule = doc.GetText("rule"); });
}

void ServicePanels::OnWithdrawInfo(const common::JsonDoc& doc) {
  const bool ok = doc.GetText("result") == "ok";
  std::vector<std::string> totals;
  // The order fixes the positions in withdraw_totals: reordering the names here would move the
  // figures on display. A failure still fills all three places.
  for (const char* m : {"out_money", "app_money", "zfb_money"})
    totals.push_back(ok ? TwoDecimals(doc.GetText(m)) : std::string(app::kFailed));
  Update([&](app::PanelsView& v) { v.withdraw_totals = std::move(totals); });
}

}  // namespace portlyn::control
