/*
 * Runs the commands for identity verification, the membership card and invitations on top of the
 * shared panels view. Each request goes out through Ask with a condition on that view that tells
 * when its reply is in, and the answer is then built from the view. Requests answered by a message
 * wait for the reply counter to grow; those that fetch data wait for a field to be filled. A face
 * check spans several commands: "verify face" comes first, and done, cancel and qr work on the
 * face_id the view then holds.
 */
#include "cli/member_commands.h"

#include "cli/panel_commands.h"

namespace portlyn::cli {
namespace {

using app::PanelsView;

// "ok N HEAD", then the N rows.
std::string Counted(const std::string& head, const std::vector<std::vector<std::string>>& rows) {
  return Table(std::to_string(rows.size()) + " " + head, rows);
}

// Sends, then waits for the next reply of these panels; its "msg" answers.
std::string Replied(app::UserActions& a, const std::function<bool()>& send) {
  // Taken before sending, so an earlier reply cannot end the wait: from 4, only a count of 5 or
  // more does. The counter is shared by the member requests and does not tell which of them was
  // answered.
  const std::uint64_t before = a.Panels().member_replies;
  if (!Ask(a, send, [&](const PanelsView& v) { return v.member_replies > before; }))
    return ErrorAnswer("no answer from the service");
  return OkAnswer(a.Panels().member_msg);
}

// Without a QR code there is nothing to draw and the service's message is the answer. Otherwise
// the head carries the face_id and its text, and the rows draw the code.
std::string FaceAnswer(const PanelsView& v) {
  if (v.face_qrcode.empty()) return OkAnswer(v.member_msg);
  return Counted(v.face_id + "\t" + v.face_text, QrRows(v.face_qrcode));
}

std::string VerifyStatus(app::UserActions& a) {
  // The result is ignored on purpose of the answer's shape: if no texts come, the state is still
  // given, with zero rows.
  Ask(
      a, [&] { return a.FetchAuthTexts(); },
      [](const PanelsView& v) { return !v.auth_texts.empty(); });
  const PanelsView v = a.Panels();
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : v.auth_texts) rows.push_back({t.title, t.text});
  // Three states in order of weight: a verified identity shows its name and id lines; without a
  // face check the literal says "not verified"; otherwise the text of the open face check is
  // shown.
  std::string head = v.verified          ? v.verify_name_line + "\t" + v.verify_id_line
                     : v.face_id.empty() ? std::string("未实名认证")
                                         : v.face_text;
  return Counted(head, rows);
}

std::string RunVerify(CommandContext& c, const std::vector<std::string>& args) {
  app::UserActions& a = c.actions;
  const std::string verb = args.empty() ? "" : args[0];
  if (verb.empty()) return VerifyStatus(a);
  // The phone number is typed last but passed second, before the name and the id card; the other
  // two kinds pass it empty. The Chinese word selects the kind: phone number, minor, or Alipay for
  // the face check.
  if (verb == "phone" && args.size() == 4)
    return Replied(a, [&] { return a.VerifyIdentity("手机号", args[3], args[1], args[2]); });
  if (verb == "minor" && args.size() == 3)
    return Replied(a, [&] { return a.VerifyIdentity("未成年", "", args[1], args[2]); });
  if (verb == "face" && args.size() == 3) {
    const std::string answer =
        Replied(a, [&] { return a.VerifyIdentity("支付宝", "", args[1], args[2]); });
    // The panel's face fields are read only after an "ok" reply; an error goes out unchanged.
    return answer.starts_with("ok") ? FaceAnswer(a.Panels()) : answer;
  }
  // Both verbs make the same call and differ only in its first argument, true for done and false
  // for cancel. With no face_id there is no check to answer, so nothing is sent.
  if ((verb == "done" || verb == "cancel") && args.size() == 1) {
    if (a.Panels().face_id.empty()) return ErrorAnswer("no face check (verify face first)");
    return Replied(a, [&] { return a.AnswerFaceCheck(verb == "done", true); });
  }
  if (verb == "qr" && args.size() == 1) {
    if (a.Panels().face_id.empty()) return ErrorAnswer("no face check (verify face first)");
    const std::string answer = Replied(a, [&] { return a.RefreshFaceQr(); });
    return answer.starts_with("ok") ? FaceAnswer(a.Panels()) : answer;
  }
  return ErrorAnswer(
      "usage: verify [phone NAME IDCARD PHONE|minor NAME IDCARD|face NAME IDCARD|done|cancel|qr]");
}

std::string RunReward(CommandContext& c, const std::vector<std::string>&) {
  return Replied(c.actions, [&] { return c.actions.ClaimReward(); });
}

std::string CardTable(app::UserActions& a) {
  // The caption reading "刷新" ("refresh") marks the log as loaded. The result is not tested, so
  // after a failed wait the table shows what the view holds.
  Ask(
      a, [&] { return a.FetchCardLogs(); },
      [](const PanelsView& v) { return v.card_log_caption == "刷新"; });
  const PanelsView v = a.Panels();
  return Counted(v.card_caption + "\t" + v.card_hours + "\t" + v.card_start_time,
                 RowsOf(v.card_logs, {"start_time", "end_time", "hours"}));
}

std::string RunCard(CommandContext& c, const std::vector<std::string>& args) {
  app::UserActions& a = c.actions;
  if (args.empty()) return CardTable(a);
  if (args[0] == "toggle") {
    const std::string answer = Replied(a, [&] { return a.ChangeCard(); });
    if (!answer.starts_with("ok")) return answer;
    // Copied after the reply, so the message, caption and hours in the answer come from one state
    // of the view.
    const PanelsView v = a.Panels();
    return OkAnswer(v.member_msg + "\t" + v.card_caption + "\t" + v.card_hours);
  }
  return ErrorAnswer("usage: card [toggle]");
}

std::string RunInvite(CommandContext& c, const std::vector<std::string>& args) {
  app::UserActions& a = c.actions;
  // A bare "invite" means info. Each branch also checks the argument count, so surplus words fall
  // through to the usage line.
  const std::string verb = args.empty() ? "info" : args[0];
  if (verb == "info" && args.size() <= 1) {
    if (!Ask(
            a, [&] { return a.Invite(app::InviteCall::kInfo); },
            [](const PanelsView& v) { return !v.invite_figures.empty(); }))
      return ErrorAnswer("no answer from the service");
    const PanelsView v = a.Panels();
    // An empty code is shown as "未开通" ("not opened"). The figures follow behind tabs, so code AB12
    // with figures 3 and 5 gives three columns.
    std::string line = v.invite_code.empty() ? "未开通" : v.invite_code;
    for (const auto& f : v.invite_figures) line += "\t" + f;
    return OkAnswer(line);
  }
  if (verb == "apply" && args.size() == 1)
    return Replied(a, [&] { return a.Invite(app::InviteCall::kApplyId); });
  if (verb == "logs" && args.size() == 1) {
    // Waits for the note rather than the records, so an empty record list can still be answered,
    // as a count of 0 with the note.
    if (!Ask(
            a, [&] { return a.Invite(app::InviteCall::kLogs); },
            [](const PanelsView& v) { return !v.invite_logs_note.empty(); }))
      return ErrorAnswer("no answer from the service");
    const PanelsView v = a.Panels();
    return Counted(v.invite_logs_note,
                   RowsOf(v.invite_logs, {"invite_time", "invite_uid", "msg", "my_reward"}));
  }
  if (verb == "withdrawals" && args.size() == 1) {
    if (!Ask(
            a, [&] { return a.Invite(app::InviteCall::kWithdrawLogs); },
            [](const PanelsView& v) { return !v.withdraw_logs_note.empty(); }))
      return ErrorAnswer("no answer from the service");
    // The totals are an extra: if they do not come, the head holds the note alone and the records
    // are still listed.
    Ask(
        a, [&] { return a.Invite(app::InviteCall::kWithdrawInfo); },
        [](const PanelsView& v) { return !v.withdraw_totals.empty(); });
    const PanelsView v = a.Panels();
    std::string head = v.withdraw_logs_note;
    for (const auto& t : v.withdraw_totals) head += "\t" + t;
    return Counted(head,
                   RowsOf(v.withdraw_logs, {"out_time", "out_money", "out_method", "status"}));
  }
  if (verb == "ranking" && args.size() <= 2) {
    // Only the exact word "all" lifts the limit to this year; any other second word is taken as
    // the year's ranking.
    const bool year = args.size() < 2 || args[1] != "all";
    if (!Ask(
            a, [&] { return a.FetchInviteRanking(year); },
            [](const PanelsView& v) { return !v.ranking_note.empty(); }))
      return ErrorAnswer("no answer from the service");
    const PanelsView v = a.Panels();
    std::string note = v.ranking_note;
    // The note may begin with a line break, which would split the head between the rank and the
    // note.
    if (note.starts_with("\r\n")) note.erase(0, 2);
    return Counted(v.my_rank + "\t" + note, RowsOf(v.ranking, {"uid", "invite_success_count"}));
  }
  if (verb == "rule" && args.size() == 1) {
    if (!Ask(
            a, [&] { return a.Invite(app::InviteCall::kRule); },
            [](const PanelsView& v) { return !v.invite_rule.empty(); }))
      return ErrorAnswer("no answer from the service");
    return OkAnswer(a.Panels().invite_rule);
  }
  if (verb == "bind" && args.size() == 2) {
    const std::string answer = Replied(a, [&] { return a.BindInvite(args[1]); });
    const PanelsView v = a.Panels();
    // The bound user and reward are added only when the reply was ok and the view names a user;
    // otherwise the plain reply stands.
    if (!answer.starts_with("ok") || v.invite_bound_user.empty()) return answer;
    return OkAnswer(v.member_msg + "\t" + v.invite_bound_user + "\t" + v.invite_bound_reward);
  }
  if (verb == "reward" && args.size() == 1) {
    // Two requests in order: the first fetches the offer, and the change is requested only if that
    // reply was ok and an offer is there.
    const std::string offer = Replied(a, [&] { return a.Invite(app::InviteCall::kSeeReward); });
    if (!offer.starts_with("ok") || a.Panels().invite_reward_offer.empty()) return offer;
    bool sent = false;
    // The lambda keeps what ChangeInviteReward returned. It is tested before the answer, so a
    // request that was not sent reads "cancelled" instead of whatever Replied gave.
    const std::string answer = Replied(a, [&] { return sent = a.ChangeInviteReward(true); });
    if (!sent) return ErrorAnswer("cancelled");
    if (!answer.starts_with("ok")) return answer;
    return OkAnswer(a.Panels().member_msg + "\t" + a.Panels().invite_reward);
  }
  if (verb == "withdraw" && args.size() == 1) {
    bool sent = false;
    const std::string answer = Replied(a, [&] { return sent = a.WithdrawInvite(true); });
    return sent ? answer : ErrorAnswer("cancelled");
  }
  return ErrorAnswer(
      "usage: invite [info|apply|logs|withdrawals|ranking [all]|rule|bind CODE|reward|withdraw]");
}

// The maximum is that of the longest form, such as 4 for "verify phone NAME IDCARD PHONE"; the
// handlers check the exact count of each verb.
constexpr Command kMemberCommands[] = {
    {"verify", "verify [phone NAME IDCARD PHONE|minor NAME IDCARD|face NAME IDCARD|done|cancel|qr]",
     0, 4, &RunVerify,
     "identity verification: the state and texts, a submission by phone or as a minor (the "
     "operator decides), or a face check whose QR code is drawn here, then done or cancel"},
    {"reward", "reward", 0, 0, &RunReward, "claims the reward of a verified identity (once)"},
    {"card", "card [toggle]", 0, 1, &RunCard,
     "the membership card: its button, hours left and log; toggle starts or pauses it"},
    {"invite", "invite [info|apply|logs|withdrawals|ranking [all]|rule|bind CODE|reward|withdraw]",
     0, 2, &RunInvite,
     "invitations: the code and figures, applying for a code, the records, the ranking of this "
     "year (or all), the rule, binding another's code, changing the reward split, and "
     "withdrawing the rewards to the balance"},
};

}  // namespace

std::span<const Command> MemberCommands() { return kMemberCommands; }

}  // namespace portlyn::cli
