// Account commands of the control channel: the login page's actions with their
// validation and field marks, the replies, the automatic login, the login restore,
// the periodic sync with the section digests, and logout.
#include <initializer_list>
#include <span>
#include <thread>
#include <utility>

#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "control/control_channel.h"

namespace portlyn::control {
namespace {

using app::FormField;
using app::LoginPageView;

// Goes out as "using" in a code request and comes back in the reply, where OnBackPostcode compares
// with this text to pick the form; a reply with another text is taken for the change-password
// form.
constexpr std::string_view kUsingRegister = "注册";
constexpr std::string_view kUsingChangePassword = "改密";

// Members of the user information the service sends with a login and on its own,
// separated by blanks.
constexpr std::string_view kUserInfoMembers =
    "uid name email reg_time reg_ip reg_location group_level group_name group_time money "
    "star first_get flow isulf_flow second isulf_second cost isulf_cost max_speed_limit "
    "percentage maxnat speed buffer_num buffer maxcon discount_time discount web auth_num "
    "moblie rname idcard real_name_time free_card_level check_in_max group_compare_txt "
    "qq_group1 qq_group2 qq_group3 fixed_status ceo_card_id ceo_card_hours status "
    "ceo_card_start_time ceo_card_group auth_msg1 invite_id invite_level "
    "invite_apply_time invite_status my_reward you_reward money_ratio invite_name "
    "invite_reward invite_change_money";

// Marks every listed field that counts as empty and clears the others; true when
// all are filled.
bool CheckFields(std::initializer_list<FormField*> fields) {
  bool complete = true;
  // The loop does not stop at the first empty field, so one press marks all that are missing. With
  // an empty account and a filled password, the account is marked, an old mark on the password is
  // cleared, and the result is false.
  for (FormField* f : fields) {
    f->marked = f->IsEmpty();
    if (f->marked) complete = false;
  }
  return complete;
}

// The fields a reply's "boxid" numbers, per request; other numbers mark nothing.
struct Box {
  int number;
  // A pointer to a member, so the tables can be constants that name a field without a view; Mark
  // applies it to the view it is given.
  FormField LoginPageView::*field;
};
constexpr Box kRegisterBoxes[] = {{1, &LoginPageView::register_name},
                                  {2, &LoginPageView::register_password},
                                  {3, &LoginPageView::register_email},
                                  {4, &LoginPageView::register_code}};
constexpr Box kChangePasswordBoxes[] = {{1, &LoginPageView::change_email},
                                        {2, &LoginPageView::change_password},
                                        {3, &LoginPageView::change_code}};
constexpr Box kLoginBoxes[] = {{1, &LoginPageView::account}, {2, &LoginPageView::password}};
// Numbers 1 and 3 mean the same as in kRegisterBoxes. Neither postcode table has a 2, so a code
// reply that names box 2 marks nothing.
constexpr Box kPostcodeRegisterBoxes[] = {{1, &LoginPageView::register_name},
                                          {3, &LoginPageView::register_email}};
constexpr Box kPostcodeChangeBoxes[] = {{1, &LoginPageView::change_email},
                                        {3, &LoginPageView::change_code}};

// Only sets marks. An old mark goes away when the next action runs CheckFields over its fields, or
// stays if that action does not check the field.
void Mark(LoginPageView& l, std::span<const Box> boxes, int number) {
  for (const Box& b : boxes) {
    if (b.number == number) (l.*b.field).marked = true;
  }
}

int BoxOf(const common::JsonDoc& doc) {
  return static_cast<int>(common::TextToInt(doc.GetText("boxid")));
}

// Builds a flat document in which every value is text, so callers convert numbers first. The
// version, and the token and name of a logged-in user, are left to SendRequest, which adds them to
// whatever it is given.
std::string Request(std::string_view type,
                    std::initializer_list<std::pair<std::string_view, std::string>> members) {
  common::JsonDoc doc;
  doc.SetText("type", type);
  for (const auto& [name, value] : members) doc.SetText(name, value);
  return doc.Serialise();
}

}  // namespace

// Returns a copy made under the lock, so token, name and time come from the same login even if a
// logout clears them right afterwards.
LoginValues ControlChannel::login() const {
  common::MutexLock lock(mutex_);
  return login_;
}

SectionDigests ControlChannel::digests() const {
  common::MutexLock lock(mutex_);
  return digests_;
}

ServiceTexts ControlChannel::service_texts() const {
  common::MutexLock lock(mutex_);
  return service_texts_;
}

// A member that no message has brought yet reads as an empty string, the same as one that was sent
// empty.
std::string ControlChannel::UserInfo(std::string_view member) const {
  common::MutexLock lock(mutex_);
  auto it = user_info_.find(member);
  return it == user_info_.end() ? std::string() : it->second;
}

// kSent says only that the request has left. The outcome comes later through OnBackLogin, which
// enables the button again; if the connection closes first, ResetPendingControls does it.
ControlChannel::ActionResult ControlChannel::Login() {
  // The login page is not there while a user is logged in; a second login would
  // wait for a list that never switches pages.
  if (LoggedIn()) return ActionResult::kLoggedIn;
  std::string account;
  std::string password;
  ActionResult result = ActionResult::kSent;
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    LoginPageView& l = v.login;
    if (!l.login_enabled) {
      result = ActionResult::kBusy;
    } else if (!CheckFields({&l.account, &l.password})) {
      result = ActionResult::kMissingFields;
    } else {
      // Busy before the request leaves: a quick reply must find it busy, or its
      // re-enabling would be overwritten afterwards and the button stay disabled.
      l.login_enabled = false;
    }
    account = l.account.text;
    password = l.password.text;
  });
  if (result != ActionResult::kSent) return result;
  // Sent without force, so it is refused while there is no ready connection or a restore is
  // pending. No reply will come then, so the button set to busy above has to be released here.
  if (!SendRequest(Request("login", {{"name", account}, {"password", password}}), false)) {
    client_.model().Update(app::ViewId::kLoginPage,
                           [](app::Views& v) { v.login.login_enabled = true; });
    return ActionResult::kRefused;
  }
  return ActionResult::kSent;
}

// Busy state, field check and the copy of the four texts share one model update, so what is sent
// is exactly what was checked. OnBackRegister or a closed connection enables the button again.
ControlChannel::ActionResult ControlChannel::Register() {
  if (LoggedIn()) return ActionResult::kLoggedIn;
  std::string name, password, email, code;
  ActionResult result = ActionResult::kSent;
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    LoginPageView& l = v.login;
    if (!l.register_enabled) {
      result = ActionResult::kBusy;
    } else if (!CheckFields(
                   {&l.register_name, &l.register_password, &l.register_email, &l.register_code})) {
      result = ActionResult::kMissingFields;
    }
    name = l.register_name.text;
    password = l.register_password.text;
    email = l.register_email.text;
    code = l.register_code.text;
  });
  if (result != ActionResult::kSent) return result;
  const std::string text = Request(
      "register", {{"name", name}, {"password", password}, {"email", email}, {"code", code}});
  if (!SendRequest(text, false)) return ActionResult::kRefused;
  client_.model().Update(app::ViewId::kLoginPage,
                         [](app::Views& v) { v.login.register_enabled = false; });
  return ActionResult::kSent;
}

// Serves both forms. There is no separate busy flag: the caption of the code button is the state,
// and anything other than kCodeCaptionIdle counts as busy. OnBackPostcode and ResetPendingControls
// put the idle caption back, which is what allows the next request.
ControlChannel::ActionResult ControlChannel::RequestCode(CodeForm form) {
  const bool reg = form == CodeForm::kRegister;
  std::string text;
  ActionResult result = ActionResult::kSent;
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    LoginPageView& l = v.login;
    const std::string& caption = reg ? l.register_code_caption : l.change_code_caption;
    if (caption != kCodeCaptionIdle) {
      // The password has to be filled in on both forms although the code request does not carry
      // it. The code field itself is not checked, since the code is what is being asked for.
      result = ActionResult::kBusy;
    } else if (reg ? !CheckFields({&l.register_name, &l.register_password, &l.register_email})
                   : !CheckFields({&l.change_email, &l.change_password})) {
      result = ActionResult::kMissingFields;
    } else if (reg) {
      text = Request("postcode", {{"using", std::string(kUsingRegister)},
                                  {"name", l.register_name.text},
                                  {"email", l.register_email.text}});
    } else {
      text = Request("postcode", {{"using", std::string(kUsingChangePassword)},
                                  {"email", l.change_email.text}});
    }
  });
  if (result != ActionResult::kSent) return result;
  if (!SendRequest(text, false)) return ActionResult::kRefused;
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    (reg ? v.login.register_code_caption : v.login.change_code_caption) =
        std::string(kCodeCaptionBusy);
  });
  return ActionResult::kSent;
}

// Unlike Login and Register, this does not ask whether a user is logged in. The button's state
// alone decides whether a change is already on its way, and OnBackChangePassword enables it again
// after either result.
ControlChannel::ActionResult ControlChannel::ChangePassword() {
  std::string email, password, code;
  ActionResult result = ActionResult::kSent;
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    LoginPageView& l = v.login;
    if (!l.change_enabled) {
      result = ActionResult::kBusy;
    } else if (!CheckFields({&l.change_email, &l.change_password, &l.change_code})) {
      result = ActionResult::kMissingFields;
    }
    email = l.change_email.text;
    password = l.change_password.text;
    code = l.change_code.text;
  });
  if (result != ActionResult::kSent) return result;
  const std::string text =
      Request("changepassword", {{"email", email}, {"password", password}, {"code", code}});
  if (!SendRequest(text, false)) return ActionResult::kRefused;
  client_.model().Update(app::ViewId::kLoginPage,
                         [](app::Views& v) { v.login.change_enabled = false; });
  return ActionResult::kSent;
}

// Both fields are looked at first because Login would mark the empty ones, and here nobody has
// pressed a button. Login then repeats its own checks, so a change between the two steps does no
// harm.
void ControlChannel::AutoLogin() {
  const bool filled = client_.model().Read([](const app::Views& v) {
    return !v.login.account.IsEmpty() && !v.login.password.IsEmpty();
  });
  if (filled) Login();
}

// Handles success and refusal alike: the message is shown, the field named by "boxid" is marked if
// the form's table has it, and the caption returns to idle so that a code can be requested again.
void ControlChannel::OnBackPostcode(const Message& m) {
  client_.PostNotice(m.doc.GetText("msg"));
  const bool reg = m.doc.GetText("using") == kUsingRegister;
  const int box = BoxOf(m.doc);
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    if (reg) {
      Mark(v.login, kPostcodeRegisterBoxes, box);
      v.login.register_code_caption = std::string(kCodeCaptionIdle);
    } else {
      Mark(v.login, kPostcodeChangeBoxes, box);
      v.login.change_code_caption = std::string(kCodeCaptionIdle);
    }
  });
}

// After "ok" the new account is logged in straight away, and the lines below still run: the
// message is shown and the register button is enabled for either result.
void ControlChannel::OnBackRegister(const Message& m) {
  if (m.doc.GetText("result") == "ok") {
    client_.model().Update(app::ViewId::kLoginPage, [](app::Views& v) {
      LoginPageView& l = v.login;
      // Copied before the loop clears the register fields; the other way round the login form
      // would receive empty texts.
      l.account.text = l.register_name.text;
      l.password.text = l.register_password.text;
      for (FormField* f :
           {&l.register_name, &l.register_password, &l.register_email, &l.register_code}) {
        f->text.clear();  // the placeholder shows again
      }
      l.tab = LoginPageView::Tab::kLogin;
    });
    // Reads account and password back from the model, so it has to follow the update above. If it
    // is refused, the login tab stays open with both fields filled in.
    Login();
  }
  client_.PostNotice(m.doc.GetText("msg"));
  const int box = BoxOf(m.doc);
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    Mark(v.login, kRegisterBoxes, box);
    v.login.register_enabled = true;
  });
}

// The form is emptied and the login tab shown only after "ok"; after a refusal the texts stay for
// correction. The last update runs in both cases, so the button never stays busy once a reply is
// here.
void ControlChannel::OnBackChangePassword(const Message& m) {
  const bool ok = m.doc.GetText("result") == "ok";
  const int box = BoxOf(m.doc);
  if (ok) {
    client_.model().Update(app::ViewId::kLoginPage, [](app::Views& v) {
      LoginPageView& l = v.login;
      l.change_email.text.clear();
      l.change_password.text.clear();
      l.change_code.text.clear();
      l.tab = LoginPageView::Tab::kLogin;
    });
  }
  client_.PostNotice(m.doc.GetText("msg"));
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    Mark(v.login, kChangePasswordBoxes, box);
    v.login.change_enabled = true;
  });
}

void ControlChannel::OnBackLogin(const Message& m) {
  const common::JsonDoc& doc = m.doc;
  const std::string msg = doc.GetText("msg");
  // Success is recognised by the message text itself, not by a "result" member as in the other
  // replies. Any other text is shown to the user as the reason for the refusal.
  if (msg != kLoginSucceeded) {
    client_.PostNotice(msg);
    const int box = BoxOf(doc);
    client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
      Mark(v.login, kLoginBoxes, box);
      v.login.login_enabled = true;
    });
    return;
  }
  client_.model().Update(app::ViewId::kMainWindow,
                         [](app::Views& v) { v.main.loading_cover = true; });
  // The sync that follows the login must be the first one: no periodic sync may
  // start between the login values and it.
  while (sync_running_.exchange(true)) std::this_thread::yield();
  {
    // Stored before the sync task is spawned, because SendRequest reads the token and name from
    // login_ when that sync goes out.
    common::MutexLock lock(mutex_);
    login_.token = doc.GetText("token");
    login_.name = doc.GetText("name");
    login_.time = doc.GetText("login_time");
  }
  client_.SaveLoginSuccess(doc.GetText("name"));
  KeepUserInfo(doc);
  {
    common::MutexLock lock(mutex_);
    limits_ = {common::TextToInt(doc.GetText("speed")), common::TextToInt(doc.GetText("buffer")),
               common::TextToInt(doc.GetText("maxcon")),
               common::TextToInt(doc.GetText("maxspeed"))};
  }
  // Called directly instead of through StartSync, which would return at once because sync_running_
  // is already held here. The user digest is left out, as this reply has just brought the user
  // information. The task gives the flag back when it is done; if no task could be spawned, it is
  // given back here, or no later sync could start.
  if (!tasks_.Spawn([this] {
        Sync(false);
        sync_running_ = false;
      })) {
    sync_running_ = false;
  }
  client_.model().Update(app::ViewId::kLoginPage,
                         [](app::Views& v) { v.login.login_enabled = true; });
  // Comes after the login values are stored: a watcher that found none would leave on its first
  // pass.
  StartLoginWatcher();
}

// Answer to the request that LoginWatcher sends. relogin_state_ is 0 when no restore is pending, 1
// when one is to be asked for and 2 while its reply is awaited; SendRequest refuses unforced
// requests unless it is 0.
void ControlChannel::OnBackRelogin(const Message& m) {
  relogin_state_ = 0;
  const std::string result = m.doc.GetText("result");
  if (result == "ok") {
    // The login values are unchanged after a restore, so only the sections have to be brought up
    // to date.
    StartSync(true);
  } else if (result == "error") {
    relogin_state_ = 1;  // the watcher asks again
  } else {
    // Any result other than "ok" and "error" ends the login locally, without sending a logout to
    // the service.
    tasks_.Spawn([this] { LocalLogout(false); });
    client_.PostNotice(kNoticeLoginExpired);
  }
}

void ControlChannel::OnBackGetUserInfo(const Message& m) {
  // The digest kept here goes out as "user_md5" with each sync that includes the user section.
  SetDigest(&SectionDigests::user_md5, m.wire_text);
  KeepUserInfo(m.doc);
  const std::int64_t now[4] = {
      common::TextToInt(m.doc.GetText("speed")), common::TextToInt(m.doc.GetText("buffer")),
      common::TextToInt(m.doc.GetText("maxcon")), common::TextToInt(m.doc.GetText("buffer_num"))};
  bool changed = false;
  std::string name;
  {
    common::MutexLock lock(mutex_);
    // All differences are stored before anything is pushed, so a message that changes two limits
    // leads to one push, and a repeat of the same message to none.
    for (int i = 0; i < 4; ++i) {
      if (limits_[i] != now[i]) {
        limits_[i] = now[i];
        changed = true;
      }
    }
    // Copied under the lock so that the engine can be called below without holding mutex_.
    name = login_.name;
  }
  if (changed && engine_ != nullptr) engine_->PushLimitChange(name);
}

// Merges the message into what is already known: a listed member that is missing from it keeps its
// old value, and members that are not listed are ignored. The user view is then built from the
// merged values, so a message carrying only "money" still leaves name and speed in place.
void ControlChannel::KeepUserInfo(const common::JsonDoc& doc) {
  app::UserView user;
  {
    common::MutexLock lock(mutex_);
    std::string_view rest = kUserInfoMembers;
    while (!rest.empty()) {
      // Cuts one name off the front each time round. From "uid name email" it takes "uid" and
      // leaves "name email"; at the last name no blank is found, substr takes all that is left,
      // and the emptied rest ends the loop. Two blanks in a row would yield an empty name.
      const std::size_t blank = rest.find(' ');
      const std::string member(rest.substr(0, blank));
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      if (doc.Has(member)) user_info_[member] = doc.GetText(member);
    }
    // Called only here, under the lock.
    auto get = [this](std::string_view member) NO_THREAD_SAFETY_ANALYSIS {
      auto it = user_info_.find(member);
      return it == user_info_.end() ? std::string() : it->second;
    };
    // Filled by position: the order here has to follow the order of the fields in UserView.
    user = {get("name"),  get("group_name"), get("group_level"), get("maxnat"),
            get("speed"), get("buffer_num"), get("maxcon")};
  }
  // Outside the block above, so mutex_ is free again before the model is entered.
  PublishUser(user);
}

// Compares first, so a message that changes nothing shown does not cause an update of the user
// view.
void ControlChannel::PublishUser(const app::UserView& user) {
  const bool same = client_.model().Read([&](const app::Views& v) { return v.user == user; });
  if (!same) client_.model().Update(app::ViewId::kUser, [&](app::Views& v) { v.user = user; });
}

// False means that no sync is possible now. True does not promise a new one: if a sync is already
// running, StartSync drops the request.
bool ControlChannel::SyncNow() {
  if (!ready_ || !LoggedIn() || relogin_state_ != 0) return false;
  StartSync(true);
  return true;
}

void ControlChannel::StartSync(bool with_user_digest) {
  // The exchange both tests and takes the flag, so of two callers at the same moment only one goes
  // on. The other is dropped, not queued. From here on each path has to give the flag back.
  if (sync_running_.exchange(true)) return;
  if (!tasks_.Spawn([this, with_user_digest] {
        Sync(with_user_digest);
        sync_running_ = false;
      })) {
    sync_running_ = false;
  }
}

void ControlChannel::Sync(bool with_user_digest) {
  // One copy for the whole request, so all digests belong to the same moment.
  const SectionDigests d = digests();
  common::JsonDoc doc;
  doc.SetText("type", "get_all_info");
  if (with_user_digest) doc.SetText("user_md5", d.user_md5);
  doc.SetText("con_md5", d.con_md5);
  doc.SetText("ac_md5", d.ac_md5);
  doc.SetText("shop_md5", d.shop_md5);
  doc.SetText("nat_md5", d.nat_md5);
  // Forced, so it shows the user no notice when it cannot go out; the periodic callers check the
  // connection and the login state before they start it.
  SendRequest(doc.Serialise(), true);
}

void ControlChannel::StartLoginWatcher() {
  common::MutexLock lock(mutex_);
  if (watcher_running_) return;
  // Spawned with the lock held: the new watcher needs mutex_ for its first step and so waits until
  // the flag is stored. Without that it could clear the flag first and have it set to true after
  // it has left.
  watcher_running_ = tasks_.Spawn([this] { LoginWatcher(); });
}

// Runs as long as a user is logged in. Each pass asks for a restore if relogin_state_ is 1, then
// waits one loop tick. After the logout has cleared the login values, the next pass ends it.
void ControlChannel::LoginWatcher() {
  for (;;) {
    {
      // Under the lock that a login takes to store its values, so a login never
      // finds a watcher that is about to leave.
      common::MutexLock lock(mutex_);
      if (Stopping() || !login_.LoggedIn()) {
        watcher_running_ = false;
        return;
      }
    }
    int needed = 1;
    // Taken before sending: a reply that comes at once must not find it still 1.
    if (relogin_state_.compare_exchange_strong(needed, 2)) {
      const LoginValues values = login();
      const std::size_t agents = engine_ != nullptr ? engine_->NodeLinkCount() : 0;
      // Forced because relogin_state_ is 2 by now, and SendRequest would refuse the very request
      // that ends the restore.
      SendRequest(Request("relogin", {{"token", values.token},
                                      {"name", values.name},
                                      {"login_time", values.time},
                                      {"agents", std::to_string(agents)}}),
                  true);
    }
    Wait(options_.loop_tick);
  }
}

// Logout may block for as long as kLogoutAnswerWait, so it gets a task of its own and the caller
// returns at once.
void ControlChannel::StartLogout() {
  tasks_.Spawn([this] { Logout(); });
}

void ControlChannel::Logout() {
  std::uint64_t answered = 0;
  {
    common::MutexLock lock(logout_mutex_);
    // Read before the request leaves, so that a very quick answer still counts. If the counter
    // stands at 3 here and the answer makes it 4 before the wait begins, the loop below sees the
    // difference and does not wait.
    answered = logout_answers_;
  }
  // Forced, so a pending restore does not hold the logout back. If it cannot be sent, no answer
  // will come, and the wait is skipped.
  const bool sent = SendRequest(R"({"type":"logout"})", true);
  // The node links close with the local logout: the service answers the logout once it
  // has handled it, so it hears the logout while they still stand. Bounded, for a
  // service that does not answer.
  if (sent) {
    const auto deadline = std::chrono::steady_clock::now() + kLogoutAnswerWait;
    common::MutexLock lock(logout_mutex_);
    while (logout_answers_ == answered) {
      if (!logout_answered_.WaitUntil(logout_mutex_, deadline)) break;
    }
  }
  // Reached whether the service answered, stayed silent or was never told: the local logout does
  // not depend on it.
  LocalLogout(false);
}

void ControlChannel::OnBackLogout(const Message&) {
  common::MutexLock lock(logout_mutex_);
  ++logout_answers_;
  logout_answered_.NotifyAll();
}

// Ends the login on this side only and sends nothing. With exit set, the whole client shuts down
// afterwards.
void ControlChannel::LocalLogout(bool exit) {
  client_.model().Update(app::ViewId::kMainWindow,
                         [](app::Views& v) { v.main.loading_cover = true; });
  {
    common::MutexLock lock(mutex_);
    // Empty login values make LoginWatcher leave on its next pass and keep the old token out of
    // later requests. The digests go with them, so the next account's sync does not send those of
    // this one.
    login_ = LoginValues{};
    digests_ = SectionDigests{};
    user_info_.clear();
  }
  PublishUser({});
  // A restore that was pending has nothing left to restore; left standing it would
  // refuse every later request.
  relogin_state_ = 0;
  if (mapping_ != nullptr) mapping_->ClearAll();
  if (engine_ != nullptr) engine_->TeardownAll();
  client_.ShowLoginPage();
  client_.model().Update(app::ViewId::kMainWindow,
                         [](app::Views& v) { v.main.loading_cover = false; });
  client_.model().Update(app::ViewId::kLoginPage,
                         [](app::Views& v) { v.login.login_enabled = true; });
  // Last, because Stopping() holds from here on and the loops of the channel begin to leave.
  if (exit) client_.SetShutdownFlag();
}

}  // namespace portlyn::control
