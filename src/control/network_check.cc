/*
 * Measures the network on a thread of its own and turns the result into text. StartCheck launches
 * RunCheck, which calls Measure, posts the report as a notice and stores it in the view, where
 * WaitFinished sees the finished count rise. Measure probes and looks up a public host and the
 * service, draws the verdict and then tries the public addresses of started HTTP and TCP mappings.
 * The mutex guards the view, the quit flag and the exchange of the thread object; it is not held
 * while measuring or calling the front end.
 */
#include "control/network_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/net/name_lookup.h"
#include "control/latency_probe.h"

namespace portlyn::control {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRule = "——————————————————————";  // 22 dashes
constexpr std::string_view kNormal = "正常";
constexpr std::string_view kAbnormal = "异常";
constexpr std::string_view kHttpPrefix = "HTTP/";

// An empty probe counts as failed, like kProbeFailed. A probe of "23" gives "正常，延迟 23 ms".
std::string Latency(const std::string& probe) {
  if (probe == kProbeFailed || probe.empty()) return std::string(kAbnormal);
  return "正常，延迟 " + probe + " ms";
}

// Closes the socket on each of HeadRequest's early returns. It owns the descriptor, so it must not
// be copied: both copies would close it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, because poll takes a negative timeout as no limit; zero makes it look once and
  // return.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Splits "host:port" or "[v6]:port".
bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
  // The last colon is the separator, so an IPv6 host keeps its own: "[::1]:443" gives "::1" and
  // "443". A missing port or host is refused, and the outputs may already be written by then.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size()) return false;
  *host = address.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  *port = address.substr(colon + 1);
  return !host->empty();
}

// A HEAD request for the domain at host:port; the status code of the answer, or
// nullopt when nothing that reads as HTTP came back in time. *ms: the time taken.
std::optional<int> HeadRequest(const std::string& host, const std::string& port,
                               const std::string& domain, int timeout_ms, int* ms) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // Non-blocking, so connect returns at once and the wait below bounds it by the deadline. Only
  // the first address found is tried.
  Fd sock{::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  const int connected = sock.fd < 0 ? -1 : ::connect(sock.fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (sock.fd < 0 || (connected != 0 && errno != EINPROGRESS)) return std::nullopt;
  // Connecting and reading share the one deadline, so each wait gets just the time that is left,
  // also after a signal interrupted it.
  auto wait = [&](short events) {
    for (;;) {
      pollfd pfd{sock.fd, events, 0};
      const int ready = ::poll(&pfd, 1, RemainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  };
  if (!wait(POLLOUT)) return std::nullopt;
  // A socket turns writable when the connect fails as well; only SO_ERROR tells the two apart.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    return std::nullopt;
  }
  const std::string request =
      "HEAD / HTTP/1.1\r\nHost: " + domain + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the process. A partial send counts as no answer.
  if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  // The status line is all that is read: "HTTP/1.1 200".
  std::string head;
  // Twelve bytes are the length of "HTTP/1.1 200". They may arrive in pieces, so reading goes on
  // until they are there, the peer closes or the time is up.
  while (head.size() < 12) {
    if (!wait(POLLIN)) return std::nullopt;
    char buf[64];
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.size() < 12 || !head.starts_with(kHttpPrefix)) return std::nullopt;
  const std::size_t space = head.find(' ');
  // In "HTTP/1.1 200" the space is at 8, and 8 + 4 = 12 just fits. The three digits then build the
  // code as 2, 20, 200.
  if (space == std::string::npos || space + 4 > head.size()) return std::nullopt;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    code = code * 10 + (head[i] - '0');
  }
  *ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return code;
}

}  // namespace

std::string NetworkVerdict(const NetworkReport& r) {
  const bool public_named = !r.public_address.empty();
  const bool service_named = !r.service_address.empty();
  const bool public_up = r.public_probe != kProbeFailed && !r.public_probe.empty();
  const bool service_up = r.service_probe != kProbeFailed && !r.service_probe.empty();
  // The look-ups are judged first, so the probe rules apply only when both hosts have an address.
  // With both named, a public probe of "12" and a failed service probe, the verdict is "终端异常".
  if (!public_named && !service_named) return "根据上述结果判断，未知原因";
  if (!public_named || !service_named) return "根据上述结果判断，DNS 异常";
  if (!public_up && !service_up) return "根据上述结果判断，网络异常";
  if (public_up && !service_up) return "根据上述结果判断，终端异常";
  return "网络环境正常";
}

std::string NetworkReportText(const NetworkReport& r) {
  std::string text = "环境诊断结果如下：\r\n";
  text += kRule;
  text += "\r\n 1. 访问百度情况：";
  // Points 1 and 3 are judged by the look-ups alone, points 2 and 4 by the probes.
  text += r.public_address.empty() ? kAbnormal : kNormal;
  text += "\r\n 2. 本机联网情况：" + Latency(r.public_probe);
  text += "\r\n 3. 解析终端域名：";
  text += r.service_address.empty() ? kAbnormal : kNormal;
  text += "\r\n 4. 访问终端情况：" + Latency(r.service_probe);
  text += "\r\n";
  text += kRule;
  text += "\r\n " + r.verdict;
  for (const HopLine& hop : r.hops) text += "\r\n " + hop.text;
  return text;
}

// The first state that holds ends the line, so a broken link hides everything after it and UDP is
// named before a missing address. A TCP hop measured at 35 ms ends "公网端口响应正常，延迟 35 ms".
std::string HopLineText(const HopTarget& target, const HopLine& line) {
  std::string text = "映射 " + target.name + "：";
  if (!line.link_up) return text + "节点连接已断开，正在等待重连";
  text += "节点连接正常，";
  if (target.protocol == app::Protocol::kUdp) return text + "UDP 公网端口无法从本机检测";
  if (target.address.empty()) return text + "公网地址获取中";
  const std::string_view what = target.protocol == app::Protocol::kHttp ? "公网域名" : "公网端口";
  text += what;
  if (!line.public_ms) return text + "无响应";
  return text + "响应正常，延迟 " + std::to_string(*line.public_ms) + " ms";
}

NetworkCheck::NetworkCheck(app::Client& client, NetworkCheckOptions options)
    : client_(client), options_(std::move(options)) {}

NetworkCheck::~NetworkCheck() {
  // Quit first, so that StartCheck refuses from now on. It does not interrupt a running check; the
  // join waits for that one, because RunCheck uses this object to its end.
  Quit();
  if (thread_.joinable()) thread_.join();
}

void NetworkCheck::Quit() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
}

bool NetworkCheck::StartCheck() {
  std::thread done;
  {
    std::lock_guard lock(mutex_);
    if (view_.busy || quitting_) return false;
    view_.busy = true;
    view_.caption = std::string(kCheckCaptionBusy);
    // Moved out before the new thread is stored, since assigning to a std::thread that is still
    // joinable terminates the program.
    done = std::move(thread_);  // the last check's thread has ended
    thread_ = std::thread([this] { RunCheck(); });
  }
  // Joined without the lock: the old thread may still be in its closing Changed call, and a front
  // end that reads view() there needs the mutex.
  if (done.joinable()) done.join();
  client_.front_end().Changed(app::ViewId::kNetworkCheck);
  return true;
}

NetworkCheckView NetworkCheck::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

NetworkCheckView NetworkCheck::WaitFinished(std::uint64_t after,
                                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Pass the count read before StartCheck: with 3 given, this returns once it is 4. After a
  // timeout the view comes back as it stands, perhaps still busy.
  changed_.wait_for(lock, limit, [&] { return view_.finished > after; });
  return view_;
}

void NetworkCheck::RunCheck() {
  NetworkReport report = Measure();
  bool quitting = false;
  {
    std::lock_guard lock(mutex_);
    quitting = quitting_;
  }
  // Only the notice is dropped when quitting; the view is still completed below, so that waiters
  // are released. The text is used here, before the report is moved into the view.
  if (!quitting && !client_.shutdown_flag()) client_.PostNotice(report.text);
  {
    std::lock_guard lock(mutex_);
    view_.busy = false;
    view_.caption = std::string(kCheckCaptionIdle);
    view_.last = std::move(report);
    ++view_.finished;
  }
  changed_.notify_all();
  client_.front_end().Changed(app::ViewId::kNetworkCheck);
}

std::string NetworkCheck::Probe(const std::string& host, std::uint16_t port) const {
  if (options_.probe) return options_.probe(host, port);
  return ProbeLatency(host, port);
}

std::string NetworkCheck::Lookup(const std::string& host) const {
  if (options_.lookup) return options_.lookup(host);
  return net::GetIpAddress(host);
}

NetworkReport NetworkCheck::Measure() const {
  NetworkReport r;
  const app::ServiceEndpoint& service = client_.service();
  r.public_host = service.diagnose_host;
  r.public_port = service.diagnose_port;
  r.service_host = service.host;
  r.service_port = service.port;
  // The two probes run side by side; the report keeps its order.
  std::thread public_probe([&] { r.public_probe = Probe(r.public_host, r.public_port); });
  r.service_probe = Probe(r.service_host, r.service_port);
  public_probe.join();
  r.public_address = Lookup(r.public_host);
  r.service_address = Lookup(r.service_host);
  r.verdict = NetworkVerdict(r);
  if (r.service_probe != kProbeFailed && options_.hops) {
    for (const HopTarget& target : options_.hops()) r.hops.push_back(MeasureHop(target));
  }
  r.text = NetworkReportText(r);
  return r;
}

HopLine NetworkCheck::MeasureHop(const HopTarget& target) const {
  HopLine line;
  line.nnid = target.nnid;
  line.name = target.name;
  line.link_up = target.link_up;
  line.address = target.address;
  std::string host;
  std::string port;
  // A broken link, UDP or an address that does not split leaves measured false and public_ms
  // empty, and HopLineText words the case.
  if (target.link_up && target.protocol != app::Protocol::kUdp &&
      SplitAddress(target.address, &host, &port)) {
    line.measured = true;
    if (target.protocol == app::Protocol::kHttp) {
      int ms = 0;
      // Any status code counts as a response, a 404 as well: the line tells whether the address
      // answers, not what it serves.
      if (HeadRequest(host, port, target.domain, options_.hop_timeout_ms, &ms)) line.public_ms = ms;
    } else {
      const std::int32_t number = static_cast<std::int32_t>(std::strtol(port.c_str(), nullptr, 10));
      // Checked before the cast to 16 bits, which would turn 65536 into 0 and 65537 into 1.
      if (number > 0 && number <= 65535) {
        const std::string probe = ProbeTcpConnect(host, static_cast<std::uint16_t>(number),
                                                  options_.hop_timeout_ms, true);
        if (probe != kProbeFailed) line.public_ms = std::atoi(probe.c_str());
      }
    }
  }
  line.text = HopLineText(target, line);
  return line;
}

}  // namespace portlyn::control
