/*
 * Runs the account actions of the login page from typed commands. Except for logout, a handler
 * types its arguments into the login form through TypeLoginField, calls the matching action on
 * UserActions, and lets Answer turn the FormResult into the answer line. The names in a "missing"
 * answer come from the marks in the model, so the order is fixed: fill the form, call the action,
 * then read the marks with MarkedFields. The form is state shared between commands, and a handler
 * types just the fields it has arguments for.
 */
#include "cli/control_commands.h"

#include <initializer_list>
#include <utility>

namespace portlyn::cli {
namespace {

using Result = app::FormResult;

// The fields of the login page that a check marked, by the names the usage gives.
std::string MarkedFields(
    const app::UserActions& actions,
    std::initializer_list<std::pair<std::string_view, app::FormField app::LoginPageView::*>>
        fields) {
  // The marks are gathered inside one Read call, so the whole list comes from a single look at the
  // views. Names follow the order of the list passed in, with one blank between them: with NAME
  // and CODE marked the result is "NAME CODE", and with nothing marked it is empty.
  return actions.model().Read([&](const app::Views& v) {
    std::string names;
    for (const auto& [name, field] : fields) {
      if (!(v.login.*field).marked) continue;
      if (!names.empty()) names += ' ';
      names += name;
    }
    return names;
  });
}

// The marked names are used for kMissingFields alone. Callers work them out for whatever result
// they got, so for the other results the text is simply dropped.
std::string Answer(Result result, const std::string& marked) {
  // There is no default case, so a compiler can warn when FormResult gains a value that has no
  // answer here. The return after the switch covers a value outside the listed ones.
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

// Indexes args[0] and args[1] without looking at the size, so it relies on the 2 and 2 in its
// table row being enforced before the call.
std::string RunLogin(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& core = context.actions;
  // The form stays as it is for the user who is logged in.
  if (core.LoggedIn()) return Answer(Result::kLoggedIn, {});
  core.TypeLoginField(app::LoginField::kAccount, args[0]);
  core.TypeLoginField(app::LoginField::kPassword, args[1]);
  // The result goes into a local first because C++ leaves the order of evaluating function
  // arguments open. With Login() written inside the call to Answer, MarkedFields could read the
  // marks from before the attempt.
  Result result = core.Login();
  return Answer(result,
                MarkedFields(context.actions, {{"ACCOUNT", &app::LoginPageView::account},
                                               {"PASSWORD", &app::LoginPageView::password}}));
}

std::string RunLogout(CommandContext& context, const std::vector<std::string>&) {
  app::UserActions& core = context.actions;
  if (!core.LoggedIn()) return ErrorAnswer("not logged in");
  core.Logout();
  return OkAnswer();
}

// Types the texts in the order listed and touches no other field of the form.
void SetFields(app::UserActions& actions,
               std::initializer_list<std::pair<app::LoginField, std::string>> fields) {
  for (const auto& [field, text] : fields) actions.TypeLoginField(field, text);
}

std::string RunRegister(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& core = context.actions;
  SetFields(context.actions, {{app::LoginField::kRegisterName, args[0]},
                              {app::LoginField::kRegisterPassword, args[1]},
                              {app::LoginField::kRegisterEmail, args[2]},
                              {app::LoginField::kRegisterCode, args[3]}});
  Result result = core.Register();
  return Answer(result,
                MarkedFields(context.actions, {{"NAME", &app::LoginPageView::register_name},
                                               {"PASSWORD", &app::LoginPageView::register_password},
                                               {"EMAIL", &app::LoginPageView::register_email},
                                               {"CODE", &app::LoginPageView::register_code}}));
}

std::string RunChangePassword(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& core = context.actions;
  SetFields(context.actions, {{app::LoginField::kChangeEmail, args[0]},
                              {app::LoginField::kChangePassword, args[1]},
                              {app::LoginField::kChangeCode, args[2]}});
  Result result = core.ChangePassword();
  return Answer(result,
                MarkedFields(context.actions, {{"EMAIL", &app::LoginPageView::change_email},
                                               {"PASSWORD", &app::LoginPageView::change_password},
                                               {"CODE", &app::LoginPageView::change_code}}));
}

// The code request of either form also checks the form's password field, which a
// third argument fills (it may have been filled by an earlier command).
std::string RunPostcode(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& core = context.actions;
  if (args[0] == "register") {
    // The table's minimum of 2 has to suit both forms, so the longer one is checked here:
    // "postcode register NAME" has 2 arguments, passes the table and stops at this line.
    if (args.size() < 3) return ErrorAnswer("usage: postcode register NAME EMAIL [PASSWORD]");
    SetFields(context.actions, {{app::LoginField::kRegisterName, args[1]},
                                {app::LoginField::kRegisterEmail, args[2]}});
    if (args.size() > 3) {
      SetFields(context.actions, {{app::LoginField::kRegisterPassword, args[3]}});
    }
    Result result = core.RequestCode(app::CodeForm::kRegister);
    return Answer(
        result, MarkedFields(context.actions, {{"NAME", &app::LoginPageView::register_name},
                                               {"PASSWORD", &app::LoginPageView::register_password},
                                               {"EMAIL", &app::LoginPageView::register_email}}));
  }
  if (args[0] == "changepassword") {
    // The table's maximum of 4 is there for the register form; this one ends at 3, counting the
    // word "changepassword" itself.
    if (args.size() > 3) return ErrorAnswer("usage: postcode changepassword EMAIL [PASSWORD]");
    SetFields(context.actions, {{app::LoginField::kChangeEmail, args[1]}});
    if (args.size() > 2) {
      SetFields(context.actions, {{app::LoginField::kChangePassword, args[2]}});
    }
    Result result = core.RequestCode(app::CodeForm::kChangePassword);
    return Answer(result, MarkedFields(context.actions,
                                       {{"EMAIL", &app::LoginPageView::change_email},
                                        {"PASSWORD", &app::LoginPageView::change_password}}));
  }
  return ErrorAnswer("postcode takes register or changepassword");
}

// The two numbers in a row are the fewest and most arguments, not counting the command's name. The
// handlers index args on the strength of them, so change a row and its handler together.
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

// The span points into a constexpr array with static storage, so it stays valid for the whole run.
std::span<const Command> ControlCommands() { return kControlCommands; }

}  // namespace portlyn::cli
