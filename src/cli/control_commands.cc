#include "cli/control_commands.h"

#include <initializer_list>
#include <utility>

#include "control/control_channel.h"

namespace portlyn::cli {
namespace {

using control::ControlChannel;
using Result = ControlChannel::ActionResult;

// The fields of the login page that a check marked, by the names the usage gives.
std::string MarkedFields(
    app::Client& client,
    std::initializer_list<std::pair<std::string_view, app::FormField app::LoginPageView::*>>
        fields) {
  return client.model().Read([&](const app::Views& v) {
    std::string names;
    for (const auto& [name, field] : fields) {
      if (!(v.login.*field).marked) continue;
      if (!names.empty()) names += ' ';
      names += name;
    }
    return names;
  });
}

std::string Answer(Result result, const std::string& marked) {
  switch (result) {
    case Result::kSent:
      return OkAnswer("sent");
    case Result::kMissingFields:
      return ErrorAnswer("missing " + marked);
    case Result::kRefused:
      return ErrorAnswer("not sent (see the notice)");
    case Result::kBusy:
      return ErrorAnswer("busy: the earlier request has no reply yet");
    case Result::kLoggedIn:
      return ErrorAnswer("already logged in (logout first)");
  }
  return ErrorAnswer("unknown result");
}

ControlChannel* Channel(CommandContext& context) {
  return context.client.FindComponent<ControlChannel>();
}

std::string NoChannel() { return ErrorAnswer("the control channel is not running"); }

std::string RunLogin(CommandContext& context, const std::vector<std::string>& args) {
  ControlChannel* channel = Channel(context);
  if (channel == nullptr) return NoChannel();
  // The form stays as it is for the user who is logged in.
  if (channel->LoggedIn()) return Answer(Result::kLoggedIn, {});
  context.client.SetLoginFields(args[0], args[1]);
  Result result = channel->Login();
  return Answer(result,
                MarkedFields(context.client, {{"ACCOUNT", &app::LoginPageView::account},
                                              {"PASSWORD", &app::LoginPageView::password}}));
}

std::string RunLogout(CommandContext& context, const std::vector<std::string>&) {
  ControlChannel* channel = Channel(context);
  if (channel == nullptr) return NoChannel();
  if (!channel->LoggedIn()) return ErrorAnswer("not logged in");
  channel->StartLogout();
  return OkAnswer();
}

void SetFields(
    app::Client& client,
    std::initializer_list<std::pair<app::FormField app::LoginPageView::*, std::string>> fields) {
  client.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    for (const auto& [field, text] : fields) (v.login.*field).text = text;
  });
}

std::string RunRegister(CommandContext& context, const std::vector<std::string>& args) {
  ControlChannel* channel = Channel(context);
  if (channel == nullptr) return NoChannel();
  SetFields(context.client, {{&app::LoginPageView::register_name, args[0]},
                             {&app::LoginPageView::register_password, args[1]},
                             {&app::LoginPageView::register_email, args[2]},
                             {&app::LoginPageView::register_code, args[3]}});
  Result result = channel->Register();
  return Answer(result,
                MarkedFields(context.client, {{"NAME", &app::LoginPageView::register_name},
                                              {"PASSWORD", &app::LoginPageView::register_password},
                                              {"EMAIL", &app::LoginPageView::register_email},
                                              {"CODE", &app::LoginPageView::register_code}}));
}

std::string RunChangePassword(CommandContext& context, const std::vector<std::string>& args) {
  ControlChannel* channel = Channel(context);
  if (channel == nullptr) return NoChannel();
  SetFields(context.client, {{&app::LoginPageView::change_email, args[0]},
                             {&app::LoginPageView::change_password, args[1]},
                             {&app::LoginPageView::change_code, args[2]}});
  Result result = channel->ChangePassword();
  return Answer(result,
                MarkedFields(context.client, {{"EMAIL", &app::LoginPageView::change_email},
                                              {"PASSWORD", &app::LoginPageView::change_password},
                                              {"CODE", &app::LoginPageView::change_code}}));
}

// The code request of either form also checks the form's password field, which a
// third argument fills (it may have been filled by an earlier command).
std::string RunPostcode(CommandContext& context, const std::vector<std::string>& args) {
  ControlChannel* channel = Channel(context);
  if (channel == nullptr) return NoChannel();
  if (args[0] == "register") {
    if (args.size() < 3) return ErrorAnswer("usage: postcode register NAME EMAIL [PASSWORD]");
    SetFields(context.client, {{&app::LoginPageView::register_name, args[1]},
                               {&app::LoginPageView::register_email, args[2]}});
    if (args.size() > 3) {
      SetFields(context.client, {{&app::LoginPageView::register_password, args[3]}});
    }
    Result result = channel->RequestCode(ControlChannel::CodeForm::kRegister);
    return Answer(
        result, MarkedFields(context.client, {{"NAME", &app::LoginPageView::register_name},
                                              {"PASSWORD", &app::LoginPageView::register_password},
                                              {"EMAIL", &app::LoginPageView::register_email}}));
  }
  if (args[0] == "changepassword") {
    if (args.size() > 3) return ErrorAnswer("usage: postcode changepassword EMAIL [PASSWORD]");
    SetFields(context.client, {{&app::LoginPageView::change_email, args[1]}});
    if (args.size() > 2) {
      SetFields(context.client, {{&app::LoginPageView::change_password, args[2]}});
    }
    Result result = channel->RequestCode(ControlChannel::CodeForm::kChangePassword);
    return Answer(
        result, MarkedFields(context.client, {{"EMAIL", &app::LoginPageView::change_email},
                                              {"PASSWORD", &app::LoginPageView::change_password}}));
  }
  return ErrorAnswer("postcode takes register or changepassword");
}

constexpr Command kControlCommands[] = {
    {"login", "login ACCOUNT PASSWORD", 2, 2, &RunLogin,
     "logs in with the account and password (refused while logged in)"},
    {"logout", "logout", 0, 0, &RunLogout, "logs out from the service and locally"},
    {"register", "register NAME PASSWORD EMAIL CODE", 4, 4, &RunRegister,
     "registers a new account with the e-mail code and logs in with it"},
    {"postcode",
     "postcode register NAME EMAIL [PASSWORD] | postcode changepassword EMAIL [PASSWORD]", 2, 4,
     &RunPostcode, "asks the service to send an e-mail code for registering or a new password"},
    {"changepassword", "changepassword EMAIL PASSWORD CODE", 3, 3, &RunChangePassword,
     "sets a new password with the e-mail code"},
};

}  // namespace

std::span<const Command> ControlCommands() { return kControlCommands; }

}  // namespace portlyn::cli
