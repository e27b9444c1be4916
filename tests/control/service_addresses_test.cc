/*
 * Checks how a configured server text and an attempt number give one address: attempts walk the
 * entries and wrap round, and an entry without its own port takes the default passed in.
 */
#include "control/service_addresses.h"

#include <gtest/gtest.h>

namespace portlyn::control {
namespace {

TEST(ServiceAddressesTest, EachAttemptTakesTheNextControlServer) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::uint16_t>> turns;  // attempts 0, 1, 2, ...
  } cases[] = {
      {"127.0.0.1", {{"127.0.0.1", 6000}, {"127.0.0.1", 6000}}},
      {"a.example,b.example:7000", {{"a.example", 6000}, {"b.example", 7000}, {"a.example", 6000}}},
      {"127.0.0.2; 127.0.0.3 ,", {{"127.0.0.2", 6000}, {"127.0.0.3", 6000}, {"127.0.0.2", 6000}}},
      {"::1,[::1]:7001", {{"::1", 6000}, {"::1", 7001}}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      // In the third case the trailing comma adds no entry, so attempt 2 wraps back to 127.0.0.2.
      const ServiceAddress a = ServiceAddressFor(c.text, 6000, i);
      EXPECT_EQ(a.host, c.turns[i].first) << c.text << " attempt " << i;
      EXPECT_EQ(a.port, c.turns[i].second) << c.text << " attempt " << i;
    }
  }
}

}  // namespace
}  // namespace portlyn::control
