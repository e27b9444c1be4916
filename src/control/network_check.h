// NetworkCheck: the "网络检测" button's four-point check of this machine's network
// and of the path to the service (a public web site and the service, each looked up
// and probed), its report with a one-line verdict, and, when the service answers,
// one line per started mapping on the hop from this machine to its public address.
// One check at a time on a thread of its own; the report goes out as a notice and
// stays in the view. A component of the client; its thread is joined by the
// destructor. Every method: any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/client.h"

namespace portlyn::control {

inline constexpr std::string_view kCheckCaptionIdle = "网络检测";
inline constexpr std::string_view kCheckCaptionBusy = "正在检测";

// A started mapping as the hop lines see it.
struct HopTarget {
  std::string nnid;
  std::string name;
  std::string protocol;  // "TCP", "UDP" or "HTTP"
  bool link_up = false;  // its node link is connected
  // Where visitors reach it: host:port (for HTTP the node's HTTP front); empty while
  // the node has not named it.
  std::string address;
  std::string domain;  // HTTP: the bound domain, sent as the Host of a HEAD
};

// One hop line: the node link and whether the public address answered.
struct HopLine {
  std::string nnid;
  std::string name;
  bool link_up = false;
  std::string address;
  std::optional<int> public_ms;  // answered in so many milliseconds
  bool measured = false;         // the public address was tried
  std::string text;
};

// The four measurements and what the report makes of them.
struct NetworkReport {
  std::string public_host;  // the public web site ("网络诊断地址")
  std::uint16_t public_port = 0;
  std::string service_host;
  std::uint16_t service_port = 0;
  std::string public_probe;    // milliseconds, or "-1"
  std::string service_probe;   // milliseconds, or "-1"
  std::string public_address;  // the look-up's address; empty: it did not resolve
  std::string service_address;
  std::string verdict;
  std::vector<HopLine> hops;  // only when the service answered
  std::string text;           // the whole report, CR LF line breaks
};

struct NetworkCheckView {
  std::string caption = std::string(kCheckCaptionIdle);  // the button; kCheckCaptionBusy while busy
  bool busy = false;
  std::uint64_t finished = 0;  // checks finished so far
  std::optional<NetworkReport> last;
};

struct NetworkCheckOptions {
  // Latency of host:port as ProbeLatency gives it; empty: ProbeLatency.
  std::function<std::string(const std::string& host, std::uint16_t port)> probe;
  // Host name to address; empty: net::GetIpAddress.
  std::function<std::string(const std::string& host)> lookup;
  // The started mappings; empty: none.
  std::function<std::vector<HopTarget>()> hops;
  int hop_timeout_ms = 2000;  // each public address
};

// The verdict of the four measurements, first rule that holds.
std::string NetworkVerdict(const NetworkReport& report);
// The report text for the measurements, the verdict and the hop lines.
std::string NetworkReportText(const NetworkReport& report);
// The line for a hop once its public address was tried (or not).
std::string HopLineText(const HopTarget& target, const HopLine& line);

class NetworkCheck : public app::Component {
 public:
  NetworkCheck(app::Client& client, NetworkCheckOptions options = {});
  ~NetworkCheck() override;
  NetworkCheck(const NetworkCheck&) = delete;
  NetworkCheck& operator=(const NetworkCheck&) = delete;

  // The button: starts a check unless one runs (then false and nothing happens).
  bool StartCheck();
  NetworkCheckView view() const;
  // Waits until `finished` passes after, or the time is up; the view then.
  NetworkCheckView WaitFinished(std::uint64_t after, std::chrono::milliseconds limit) const;

  // One whole check on the calling thread, without the notice (it blocks for the
  // probes and look-ups).
  NetworkReport Measure() const;

  void Quit() override;

 private:
  void RunCheck();
  std::string Probe(const std::string& host, std::uint16_t port) const;
  std::string Lookup(const std::string& host) const;
  HopLine MeasureHop(const HopTarget& target) const;

  app::Client& client_;
  const NetworkCheckOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  NetworkCheckView view_;
  std::thread thread_;
  bool quitting_ = false;
};

}  // namespace portlyn::control
