/*
 * Answers the diagnose, version and update commands by starting an action on UserActions, blocking
 * until its outcome shows in the views, and turning that into one answer. RunDiagnose waits on a
 * count of finished checks, then prints the report either as text lines or through ReportJson,
 * which builds its object from Measurement and JsonText. RunVersion and RunUpdate poll with
 * WaitUntil instead, one on the version button's caption and the other on the update page's
 * fetching flag. A wait that runs out gives an error answer.
 */
#include "cli/diagnose_commands.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/output.h"

namespace portlyn::cli {
namespace {

// Texts of the version button and the update page the answers take apart.
constexpr std::string_view kVersionCaptionBusy = "正在检测";
// The trailing blank belongs to the prefix, since RunUpdate cuts the caption by this length to get
// at the version.
constexpr std::string_view kLatestPrefix = "最新版本 ";

// The check ends within seconds (each probe and look-up is bounded); this only
// keeps a broken resolver from holding the terminal for ever.
constexpr auto kCheckLimit = std::chrono::seconds(120);
// Bounds the polling in both RunVersion and RunUpdate.
constexpr auto kReplyLimit = std::chrono::seconds(30);

// Returns the text with its quotes. Line breaks are escaped too, which keeps the JSON object on
// one line. The loop takes unsigned char so that bytes from 0x80 up, as in UTF-8 text, do not turn
// negative and fall under the control character test; they are copied unchanged.
std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The text goes into the JSON as a bare number: "23" stays 23, while an empty probe or "-1"
// becomes null.
std::string Milliseconds(const std::string& probe) {
  return probe.empty() || probe == "-1" ? "null" : probe;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the port's: "::1" and 443 give "[::1]:443".
std::string HostPort(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Measurement(const std::string& host, std::uint16_t port, const std::string& address,
                        const std::string& probe) {
  return "{\"address\":" + JsonText(HostPort(host, port)) +
         ",\"resolved\":" + (address.empty() ? std::string("null") : JsonText(address)) +
         ",\"ms\":" + Milliseconds(probe) + "}";
}

std::string ReportJson(const app::NetworkReport& r) {
  std::string hops;
  for (const app::HopLine& h : r.hops) {
    if (!hops.empty()) hops += ',';
    hops += "{\"nnid\":" + JsonText(h.nnid) + ",\"name\":" + JsonText(h.name) +
            ",\"link_up\":" + (h.link_up ? "true" : "false") +
            ",\"address\":" + JsonText(h.address) +
            ",\"ms\":" + (h.public_ms ? std::to_string(*h.public_ms) : std::string("null")) +
            ",\"text\":" + JsonText(h.text) + "}";
  }
  return "{\"public\":" +
         Measurement(r.public_host, r.public_port, r.public_address, r.public_probe) +
         ",\"service\":" +
         Measurement(r.service_host, r.service_port, r.service_address, r.service_probe) +
         ",\"verdict\":" + JsonText(r.verdict) + ",\"hops\":[" + hops + "]}";
}

std::string RunDiagnose(CommandContext& context, const std::vector<std::string>& args) {
  const bool json = !args.empty() && args[0] == "--json";
  if (!args.empty() && !json) return ErrorAnswer("usage: diagnose [--json]");
  app::UserActions& a = context.actions;
  // A check already running (the button) is waited for rather than doubled.
  const std::uint64_t before = a.NetworkCheck().finished;
  // The finished count was read before this call, so even a check that ends at once is seen as
  // newer than before.
  a.StartNetworkCheck();
  const app::NetworkCheckView view = a.WaitForNetworkCheck(before, kCheckLimit);
  if (view.finished <= before || !view.last) return ErrorAnswer("the check did not end");
  if (json) return OkAnswer(ReportJson(*view.last));
  std::string answer = OkAnswer();
  std::string_view rest = view.last->text;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    answer += '\n';
    answer += Escape(rest.substr(0, end), true);
    // The last piece has no CR LF after it. Without this break, end + 2 would wrap round to 1 and
    // the loop would go on through the same text. A report ending in CR LF gets no extra blank
    // line, but an empty line in the middle is kept.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return answer;
}

// Polls until done holds or the limit passes.
template <typename Done>
bool WaitUntil(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns without sleeping,
  // and one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string RunVersion(CommandContext& context, const std::vector<std::string>&) {
  app::UserActions& a = context.actions;
  const auto caption = [&a] { return a.model().Get(&app::Views::main).version_caption; };
  if (!a.CheckVersion()) {
    // A refused start has two causes, and the caption tells them apart: while it shows the busy
    // text, an earlier check is still open.
    if (caption() == kVersionCaptionBusy) {
      return ErrorAnswer("busy: the earlier check has no answer yet");
    }
    return ErrorAnswer("not sent (see the notice)");
  }
  // The answer comes as a notice (with the update offer when there is a new version).
  if (!WaitUntil([&] { return caption() != kVersionCaptionBusy; }, kReplyLimit)) {
    return ErrorAnswer("no answer from the service");
  }
  return OkAnswer(caption());
}

std::string RunUpdate(CommandContext& context, const std::vector<std::string>& args) {
  const bool yes = !args.empty() && args[0] == "--yes";
  if (!args.empty() && !yes) return ErrorAnswer("usage: update [--yes]");
  app::UserActions& a = context.actions;
  if (!a.OpenUpdatePage()) return ErrorAnswer("not sent (see the notice)");
  if (!WaitUntil([&] { return !a.UpdatePage().fetching; }, kReplyLimit)) {
    return ErrorAnswer("no answer from the service");
  }
  // Copied before UpdateNow, so the answer names the version the page showed when the update was
  // started.
  const app::UpdatePageView page = a.UpdatePage();
  using Result = app::UpdateResult;
  switch (a.UpdateNow(!yes)) {
    case Result::kHandedOff:
      return OkAnswer("updater started for " + page.latest_caption.substr(kLatestPrefix.size()));
    case Result::kLatest:
      return OkAnswer("latest");
    case Result::kCancelled:
      return ErrorAnswer("cancelled");
    case Result::kDetailsWrong:
    case Result::kHandOffFailed:
      return ErrorAnswer("not updated (see the message)");
  }
  return ErrorAnswer("unknown result");
}

constexpr Command kDiagnoseCommands[] = {
    {"diagnose", "diagnose [--json]", 0, 1, &RunDiagnose,
     "checks the network and the path to the service (and each running mapping's public "
     "address) and prints the report, or one JSON object"},
    {"version", "version", 0, 0, &RunVersion,
     "asks the service for the latest version; the answer comes as a notice"},
    {"update", "update [--yes]", 0, 1, &RunUpdate,
     "fetches the latest version's details and hands off to portlyn-updater after asking "
     "(--yes: without asking)"},
};

}  // namespace

std::span<const Command> DiagnoseCommands() { return kDiagnoseCommands; }

}  // namespace portlyn::cli
