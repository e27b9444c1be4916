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
#include "app/page_views.h"

namespace portlyn::control {

using app::HopLine;
using app::kCheckCaptionBusy;
using app::kCheckCaptionIdle;
using app::NetworkCheckView;
using app::NetworkReport;

// A started mapping as the hop lines see it.
struct HopTarget {
  std::string nnid;
  std::string name;
  app::Protocol protocol = app::Protocol::kTcp;
  bool link_up = false;  // its node link is connected
  // Where visitors reach it: host:port (for HTTP the node's HTTP front); empty while
  // the node has not named it.
  std::string address;
  std::string domain;  // HTTP: the bound domain, sent as the Host of a HEAD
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
