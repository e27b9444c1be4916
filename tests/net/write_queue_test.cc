// WriteQueue: order of the bytes across partial writes, batches, spares kept and
// dropped, and the queued count.
#include "common/net/write_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace portlyn::net {
namespace {

using Chunk = WriteQueue::Chunk;

// Byte i of the whole stream.
std::uint8_t StreamByte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); }

// Every unwritten byte the queue gathers, across as many batches as it takes, without
// consuming anything.
std::string Unwritten(const WriteQueue& q) {
  WriteQueue::Batch batch;
  q.Gather(&batch);
  std::string out;
  for (const auto& b : batch) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

// A queue driven by steps: a positive step queues that many bytes (handed over in
// two parts, as a header and a body), a negative one writes that many.
struct Driver {
  WriteQueue q;
  std::size_t pushed = 0;
  std::size_t written = 0;
  std::vector<Chunk> dropped;

  void Step(long step) {
    if (step > 0) {
      const auto n = static_cast<std::size_t>(step);
      std::vector<std::uint8_t> bytes(n);
      for (std::size_t i = 0; i < n; ++i) bytes[i] = StreamByte(pushed + i);
      const std::size_t head = n / 3;
      iovec iov[2] = {{bytes.data(), head}, {bytes.data() + head, n - head}};
      q.Push(WriteQueue::Copy(iov, 2, 0, n, q.TakeSpare(n)));
      pushed += n;
    } else {
      q.Consume(static_cast<std::size_t>(-step), &dropped);
      written += static_cast<std::size_t>(-step);
    }
  }
};

struct Case {
  const char* name;
  std::vector<long> steps;
  std::size_t batch_buffers;  // buffers one gather yields at the end
  std::size_t spares;         // chunks kept for reuse at the end
  std::size_t dropped;        // written chunks handed back to be freed
};

constexpr long kPage = 4096;
constexpr long kLarge = static_cast<long>(WriteQueue::kMaxSpareSize) + 1;

std::vector<long> Repeat(std::vector<long> pattern, int times) {
  std::vector<long> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

std::vector<long> Then(std::vector<long> steps, long last) {
  steps.push_back(last);
  return steps;
}

class WriteQueueCases : public ::testing::TestWithParam<Case> {};

TEST_P(WriteQueueCases, KeepsOrderCountAndSpares) {
  const Case& c = GetParam();
  Driver d;
  for (long step : c.steps) {
    d.Step(step);
    ASSERT_EQ(d.q.queued(), d.pushed - d.written);
    ASSERT_EQ(d.q.empty(), d.pushed == d.written);
  }
  // What is left is the stream from the first unwritten byte on (up to one batch).
  const std::string left = Unwritten(d.q);
  for (std::size_t i = 0; i < left.size(); ++i) {
    ASSERT_EQ(static_cast<std::uint8_t>(left[i]), StreamByte(d.written + i)) << "byte " << i;
  }
  WriteQueue::Batch batch;
  d.q.Gather(&batch);
  EXPECT_EQ(batch.count, c.batch_buffers);
  EXPECT_EQ(d.q.has_spares(), c.spares != 0);
  std::size_t spares = 0;
  while (d.q.TakeSpare(1).data) ++spares;
  EXPECT_EQ(spares, c.spares);
  EXPECT_EQ(d.dropped.size(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WriteQueueCases,
    ::testing::Values(
        Case{"EmptyQueue", {}, 0, 0, 0},
        Case{"PartialWritesInsideOneChunk", {1000, -10, -500}, 1, 0, 0},
        Case{"PartialWritesAcrossChunkBorders", {100, 200, 300, -150, -400}, 1, 2, 0},
        Case{"OneWriteTakesEverything", {kPage, kPage, kPage, -3 * kPage}, 0, 3, 0},
        Case{"SendsAfterAPartialWrite", {500, -499, 300, 200, -2}, 2, 1, 0},
        Case{"MoreChunksThanOneBatch", Repeat({10}, 100), 64, 0, 0},
        Case{"NextBatchAfterAWrite", Then(Repeat({10}, 100), -645), 36, 64, 0},
        Case{"LargeSendIsNeverKept", {kLarge, -kLarge}, 0, 0, 1},
        Case{"LargeSendWrittenInPieces", {kLarge, -65536, -65536, -(kLarge - 131072)}, 0, 0, 1},
        // One send at a time: the spare serves the next send, spares never pile up.
        Case{"ASpareServesTheNextSend", Repeat({256 * 1024, -256 * 1024}, 8), 0, 1, 0},
        // 200000-byte sends take 200704-byte chunks: the spares stop at the largest
        // backlog, but at no less than 1 MiB and no more than 16 MiB.
        Case{"SparesMayPassASmallBacklogUpToTheFloor", Then(Repeat({200000}, 5), -1000000), 0, 5,
             0},
        Case{"SparesStopAtThePeakBacklog", Then(Repeat({200000}, 10), -2000000), 0, 9, 1},
        Case{"SparesStopAtTheCeiling", Then(Repeat({200000}, 90), -18000000), 0, 83, 7}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(WriteQueueTest, AWrittenChunkIsReusedForTheNextSend) {
  Driver d;
  d.Step(3000);
  WriteQueue::Batch batch;
  d.q.Gather(&batch);
  const void* first = batch.bufs[0].data();
  d.Step(-3000);
  ASSERT_TRUE(d.q.has_spares());
  EXPECT_EQ(d.q.spare_bytes(), static_cast<std::size_t>(kPage));
  // A send larger than the spare gets fresh memory; the spare stays.
  EXPECT_FALSE(d.q.TakeSpare(kPage + 1).data);
  Chunk spare = d.q.TakeSpare(100);
  ASSERT_TRUE(spare.data);
  EXPECT_EQ(spare.data.get(), first);
  EXPECT_EQ(d.q.spare_bytes(), 0u);
  std::uint8_t bytes[100] = {};
  iovec iov{bytes, sizeof bytes};
  Chunk filled = WriteQueue::Copy(&iov, 1, 0, sizeof bytes, std::move(spare));
  EXPECT_EQ(filled.data.get(), first);  // copied into the spare, no new memory
  EXPECT_EQ(filled.len, 100u);
}

TEST(WriteQueueTest, CopySkipsWhatTheSocketAlreadyTook) {
  const std::string a = "header", b = "and the body";
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  for (std::size_t skip = 0; skip <= a.size() + b.size(); ++skip) {
    Chunk c = WriteQueue::Copy(iov, 2, skip, a.size() + b.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.data.get()), c.len), (a + b).substr(skip));
    EXPECT_EQ(c.cap, static_cast<std::size_t>(kPage));  // full size: it may serve as a spare
  }
}

TEST(WriteQueueTest, ReleaseAndClearGiveEverythingBack) {
  Driver d;
  for (long s : {5000L, 6000L, -5000L, 9000L}) d.Step(s);  // 9000 needs more than the spare
  std::vector<Chunk> drop;
  d.q.ReleaseSpares(&drop);
  EXPECT_EQ(drop.size(), 1u);
  EXPECT_FALSE(d.q.has_spares());
  EXPECT_EQ(d.q.queued(), 15000u);
  EXPECT_EQ(d.q.Clear(), 15000u);
  EXPECT_TRUE(d.q.empty());
  EXPECT_EQ(d.q.queued(), 0u);
  EXPECT_EQ(Unwritten(d.q), "");
}

}  // namespace
}  // namespace portlyn::net
