// Error code mapping and name resolution of the socket kit.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/net/error_codes.h"
#include "common/net/name_lookup.h"
#include "common/net/socket_types.h"

namespace portlyn::net {
namespace {

// Pairs a code with its text; ErrorDescription scans the table from the top.
struct CodeText {
  int code;
  const char* text;
};

// Windows socket codes the kit reports, with the texts that go into log lines.
constexpr CodeText kCodeTexts[] = {
    {0, "ok"},
    {10004, "interrupted"},
    {10013, "permission denied"},
    {10022, "invalid argument"},
    {10024, "too many open sockets"},
    {10035, "operation would block"},
    {10036, "operation now in progress"},
    {10037, "operation already in progress"},
    {10040, "message too long"},
    {10047, "address family not supported"},
    {10048, "address already in use"},
    {10049, "cannot assign requested address"},
    {10050, "network is down"},
    {10051, "network is unreachable"},
    {10052, "network dropped connection on reset"},
    {10053, "connection aborted"},
    {10054, "connection reset by peer"},
    {10055, "no buffer space available"},
    {10056, "socket is already connected"},
    {10057, "socket is not connected"},
    {10058, "socket has been shut down"},
    {10060, "connection timed out"},
    {10061, "connection refused"},
    {10064, "host is down"},
    {10065, "no route to host"},
    {11001, "host not found"},
    {11002, "host not found, try again"},
    {11003, "name resolution failed"},
    {11004, "no address for the name"},
    {kErrBadPack, "bad pack header"},
};

}  // namespace

// The result is a Windows code for the cases listed and the errno itself for the rest, so callers
// can meet both kinds of number. ErrorDescription has a path for each.
int MapErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return 10004;
    case EACCES:
      return 10013;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
    // On Linux EAGAIN has the same value, so this case covers it too; a separate label for it
    // would not compile.
    case EWOULDBLOCK:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case EMSGSIZE:
      return 10040;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return kErrAddrInUse;
    case EADDRNOTAVAIL:
      return kErrAddrNotAvail;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return kErrNetUnreach;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return kErrConnAborted;
    // A write to a connection the peer has reset: Windows reports a reset there.
    case EPIPE:
    case ECONNRESET:
      return kErrConnReset;
    case ENOBUFS:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return kErrTimedOut;
    case ECONNREFUSED:
      return kErrConnRefused;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return kErrHostUnreach;
    default:
      return err;
  }
}

int MapError(const asio::error_code& ec) {
  // End of stream is an error code in a category of Asio's own, so it has to be caught here;
  // further down it would come out as a raw nonzero number and look like a failure.
  if (!ec || ec == asio::error::eof) return 0;
  // Only system category values are errno numbers. The resolver's categories reuse the same small
  // integers, so they must not reach MapErrno.
  if (ec.category() == asio::system_category()) return MapErrno(ec.value());
  // These comparisons check the category as well as the value, which keeps a resolver code apart
  // from an errno with the same number.
  if (ec == asio::error::host_not_found) return 11001;
  if (ec == asio::error::host_not_found_try_again) return 11002;
  if (ec == asio::error::no_recovery) return 11003;
  if (ec == asio::error::no_data) return 11004;
  // Whatever else getaddrinfo reports is folded into "host not found".
  if (ec.category() == asio::error::get_addrinfo_category()) return 11001;
  if (ec == asio::error::operation_aborted) return kErrConnAborted;
  return ec.value();
}

std::string ErrorDescription(int code) {
  for (const auto& ct : kCodeTexts) {
    if (ct.code == code) return ct.text;
  }
  // Codes outside the table are read as errno values, which fits what MapErrno passes through:
  // EPERM stays 1 and gets the system's text for it.
  return std::generic_category().message(code);
}

std::string GetIpAddress(std::string_view host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type; naming one avoids the
  // repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A string_view need not end in a NUL, which getaddrinfo requires, hence the copy.
  std::string name(host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
  const addrinfo* pick = nullptr;
  // An IPv4 entry ends the search at once, while an IPv6 entry is only remembered, and only the
  // first. For a list of v6 A, v6 B, v4 C the pick is C; without C it is A.
  for (const addrinfo* r = res; r != nullptr; r = r->ai_next) {
    if (r->ai_family == AF_INET) {
      pick = r;
      break;
    }
    if (r->ai_family == AF_INET6 && pick == nullptr) pick = r;
  }
  // INET6_ADDRSTRLEN is the longer of the two text sizes, so one buffer serves both families.
  char text[INET6_ADDRSTRLEN] = {};
  bool ok = false;
  if (pick != nullptr && pick->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
  } else if (pick != nullptr) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    ok = inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) != nullptr;
  }
  // pick points into this list, so it is freed only after the address has been written to text.
  // With no usable entry ok is still false and the result is empty.
  freeaddrinfo(res);
  return ok ? std::string(text) : std::string();
}

}  // namespace portlyn::net
