// Visitors reach a local UDP service through the reference service's node and the
// client: datagrams whole and in order per visitor with every transform, and the
// PROXY header as a datagram of its own.
#include <gtest/gtest.h>

#include <deque>

#include "relay_e2e/relay_world.h"

namespace portlyn::relay_e2e {
namespace {

// Datagram of a visitor with the given size: its bytes tell visitor and size apart.
std::string Datagram(int visitor, std::size_t size) {
  // The seed differs for each pair of visitor and size as long as sizes stay below 10000: visitor
  // 2 with size 5 gives 20005.
  std::string d = TestBytes(size, static_cast<std::uint32_t>(visitor * 10000 + size));
  // Size must be at least 1, since the first byte is overwritten with the visitor's letter. The
  // check at the service reads that letter back to learn who sent a datagram.
  d[0] = static_cast<char>('A' + visitor);
  return d;
}

struct UdpCase {
  bool compress;
  bool encrypt;
};

class UdpStreamTest : public RelayWorld, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(UdpStreamTest, DatagramsWholeAndInOrderPerVisitor) {
  const UdpCase& tc = GetParam();
  LocalUdpService local;
  MappingParams params;
  params.protocol = "UDP";
  params.compress = tc.compress;
  params.encrypt = tc.encrypt;
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());

  constexpr int kVisitors = 3;
  constexpr std::size_t kLargest = 1432;
  // The window bounds how much is unanswered at once, because UDP may drop datagrams when a socket
  // buffer fills up.
  constexpr std::size_t kWindow = 16;  // datagrams in flight per visitor
  // Each thread writes only its own slot and the vector is not resized, so no lock is needed.
  std::vector<std::string> failures(kVisitors);
  std::vector<std::thread> threads;
  for (int i = 0; i < kVisitors; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The references stay valid because the threads are joined below.
    threads.emplace_back([&, i] {
      UdpVisitor visitor(m.public_port);
      std::deque<std::string> in_flight;
      std::size_t next = 1;
      while (next <= kLargest || !in_flight.empty()) {
        while (next <= kLargest && in_flight.size() < kWindow) {
          in_flight.push_back(Datagram(i, next++));
          if (!visitor.Send(in_flight.back())) {
            failures[i] = "send failed";
            return;
          }
        }
        // One echo is taken per round, so after the first 16 sends each echo makes room for one
        // more datagram.
        auto got = visitor.Receive();
        if (!got) {
          failures[i] = "no echo for size " + std::to_string(in_flight.front().size());
          return;
        }
        // Comparing with the oldest unanswered datagram catches loss, reordering and damage alike.
        // If size 5 were lost and 6 arrived, the message would read "size 5 came back as 6 bytes".
        if (*got != in_flight.front()) {
          failures[i] = "size " + std::to_string(in_flight.front().size()) + " came back as " +
                        std::to_string(got->size()) + " bytes (or out of order)";
          return;
        }
        in_flight.pop_front();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kVisitors; ++i) EXPECT_EQ(failures[i], "") << "visitor " << i;

  // The local service saw each visitor as one sender, every datagram whole, in order.
  auto by_sender = local.Datagrams();
  ASSERT_EQ(by_sender.size(), static_cast<std::size_t>(kVisitors));
  for (const auto& [port, datagrams] : by_sender) {
    ASSERT_EQ(datagrams.size(), kLargest) << "sender " << port;
    // The service tells senders apart by port alone, so the letter in the first datagram maps a
    // port to its visitor. The size check above guarantees that there is a first datagram.
    const int visitor = datagrams[0][0] - 'A';
    for (std::size_t k = 0; k < kLargest; ++k) {
      // Sizes started at 1, so index k holds the datagram of size k + 1.
      ASSERT_EQ(datagrams[k], Datagram(visitor, k + 1)) << "sender " << port << " datagram " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transforms, UdpStreamTest,
                         ::testing::Values(UdpCase{false, false}, UdpCase{true, false},
                                           UdpCase{false, true}, UdpCase{true, true}),
                         [](const auto& param_info) {
                           std::string name =
                               std::string(param_info.param.compress ? "Compressed" : "") +
                               (param_info.param.encrypt ? "Encrypted" : "");
                           // gtest rejects an empty test name, which the case without transforms
                           // would otherwise produce.
                           return name.empty() ? std::string("Plain") : name;
                         });

class UdpProxyTest : public RelayWorld, public ::testing::WithParamInterface<int> {};

TEST_P(UdpProxyTest, HeaderDatagramComesFirst) {
  const int version = GetParam();
  LocalUdpService local(false);
  MappingParams params;
  params.protocol = "UDP";
  params.advanced = "-pp=" + std::to_string(version);
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  // This applies to the next visitor, so it has to come before the first datagram is sent.
  service().OverrideNextVisitorAddress(MappingId(m), "203.0.113.7", 51000);

  UdpVisitor visitor(m.public_port);
  ASSERT_TRUE(visitor.Send("payload one"));
  // Two arrivals are the header and the first payload. Waiting for both fixes the order, and the
  // later total of exactly three shows that the second payload brought no header of its own.
  ASSERT_TRUE(WaitUntil([&] { return local.Count() >= 2; }));
  ASSERT_TRUE(visitor.Send("payload two"));
  ASSERT_TRUE(WaitUntil([&] { return local.Count() >= 3; }));
  auto by_sender = local.Datagrams();
  ASSERT_EQ(by_sender.size(), 1u);
  const auto& datagrams = by_sender.begin()->second;
  ASSERT_EQ(datagrams.size(), 3u);
  const std::string port = std::to_string(local.port());
  if (version == 1) {
    EXPECT_EQ(datagrams[0], "PROXY UDP4 203.0.113.7 127.0.0.1 51000 " + port + "\r\n");
  } else {
    // The length is passed explicitly because the signature holds a zero byte, at which a plain C
    // string would end after four characters. The last two bytes announce 12 bytes of addresses: 4
    // + 4 + 2 + 2.
    std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x12\x00\x0c", 16);
    h += std::string("\xcb\x00\x71\x07\x7f\x00\x00\x01\xc7\x38", 10);
    h += static_cast<char>(local.port() >> 8);
    h += static_cast<char>(local.port() & 0xff);
    // 16 bytes of fixed header plus 12 of addresses.
    ASSERT_EQ(datagrams[0].size(), 28u);
    EXPECT_EQ(datagrams[0][13], '\x12');
    EXPECT_EQ(datagrams[0], h);
  }
  EXPECT_EQ(datagrams[1], "payload one");
  EXPECT_EQ(datagrams[2], "payload two");
}

INSTANTIATE_TEST_SUITE_P(Versions, UdpProxyTest, ::testing::Values(1, 2),
                         [](const auto& param_info) {
                           return "V" + std::to_string(param_info.param);
                         });

}  // namespace
}  // namespace portlyn::relay_e2e
