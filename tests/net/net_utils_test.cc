// Error code mapping and name resolution.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/net/name_lookup.h"
#include "common/net/socket_types.h"

namespace portlyn::net {
namespace {

// The expected codes are written as numbers because the Windows names do not exist on this
// platform. ECONNRESET and EPIPE share 10054, so a code cannot always be turned back into its
// errno.
TEST(NetUtilsTest, ErrnoMapsToWindowsSocketCodes) {
  const std::pair<int, int> cases[] = {
      {0, 0},
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENOTCONN, 10057},
      {EPERM, EPERM},  // no twin: reported as itself
      {ENOENT, ENOENT},
  };
  for (auto [err, code] : cases) EXPECT_EQ(MapErrno(err), code) << err;
  EXPECT_EQ(ErrorDescription(10061), "connection refused");
  EXPECT_EQ(ErrorDescription(0), "ok");
  // A code without a twin still has to give some text.
  EXPECT_FALSE(ErrorDescription(EPERM).empty());
}

// The long form of ::1 comes back in its short form, and an empty host gives an empty text.
TEST(NetUtilsTest, GetIpAddressGivesTheFirstAddressIpv4First) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"", ""},
  };
  for (const auto& [host, address] : cases) EXPECT_EQ(GetIpAddress(host), address) << host;
}

}  // namespace
}  // namespace portlyn::net
