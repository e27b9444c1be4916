/*
 * Decides from a mapping's local address whether visitors may be relayed to it. Check accepts an
 * address of this host at once and otherwise reads the kept answer from the ini file, which
 * Entered and Answer both write through Store. A kept value is the answer word, one blank and
 * "ip:port", so it counts only while the mapping still has that same address and port.
 */
#include "mapping/local_targets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace portlyn::mapping {
namespace {

constexpr std::string_view kSection = "本地地址确认";
constexpr std::string_view kYes = "yes";
constexpr std::string_view kNo = "no";
constexpr std::string_view kEntered = "entered";

bool SameInterfaceAddress(const sockaddr* a, const in_addr* v4, const in6_addr* v6) {
  // getifaddrs may list an interface that has no address at all.
  if (a == nullptr) return false;
  if (a->sa_family == AF_INET && v4 != nullptr) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr, v4, sizeof *v4) == 0;
  }
  if (a->sa_family == AF_INET6 && v6 != nullptr) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, v6, sizeof *v6) == 0;
  }
  return false;
}

}  // namespace

LocalTargets::LocalTargets(const std::filesystem::path& run_dir)
    : file_(run_dir / kLocalTargetsFileName) {}

bool LocalTargets::OnThisMachine(std::string_view host_view) {
  std::string host(host_view);
  // "[::1]" becomes "::1", since inet_pton takes no brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!is_v4 && !is_v6) return false;  // a name: never looked up here
  if (is_v4) {
    const std::uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127 || a == 0) return true;
  } else if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) {
    return true;
  } else if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return OnThisMachine(text);
  }
  ifaddrs* list = nullptr;
  // Without the interface list the address counts as foreign, and Check goes on to the kept
  // answer.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    found = SameInterfaceAddress(i->ifa_addr, is_v4 ? &v4 : nullptr, is_v6 ? &v6 : nullptr);
  }
  ::freeifaddrs(list);
  return found;
}

std::string LocalTargets::AddressOf(const control::MappingRecord& record) {
  return record.n_ip + ":" + record.n_port;
}

LocalTargets::Verdict LocalTargets::Check(const control::MappingRecord& record) const {
  if (OnThisMachine(record.n_ip)) return Verdict::kLocal;
  const std::optional<std::string> kept = file_.Read(kSection, record.nnid);
  if (!kept) return Verdict::kUnasked;
  const std::size_t blank = kept->find(' ');
  if (blank == std::string::npos || kept->substr(blank + 1) != AddressOf(record)) {
    return Verdict::kUnasked;  // an answer for another address
  }
  const std::string answer = kept->substr(0, blank);
  if (answer == kYes || answer == kEntered) return Verdict::kAllowed;
  if (answer == kNo) return Verdict::kRefused;
  return Verdict::kUnasked;
}

void LocalTargets::Entered(const control::MappingRecord& record) {
  // A local address needs no answer, because Check returns kLocal before it reads the file.
  if (!OnThisMachine(record.n_ip)) Store(record, kEntered);
}

void LocalTargets::Answer(const control::MappingRecord& record, bool yes) {
  Store(record, yes ? kYes : kNo);
}

void LocalTargets::Store(const control::MappingRecord& record, std::string_view answer) {
  if (record.nnid.empty() || !app::IniText::ValidKey(record.nnid)) return;
  const std::string value = std::string(answer) + " " + AddressOf(record);
  // A value the file cannot hold is not kept: the question comes again.
  if (app::IniText::ValidValue(value)) file_.Write(kSection, record.nnid, value);
}

std::string LocalTargets::Question(const control::MappingRecord& record) {
  return "映射【" + record.nat_name + "】的本地地址 " + AddressOf(record) +
         " 不是本机地址，且该映射不是在本机添加的。允许将访客转发到该地址吗？";
}

}  // namespace portlyn::mapping
