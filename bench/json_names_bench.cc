// JSON member names: the cost of parsing one object of about 245 KB whose member
// names are ordinary beside one whose names all agree in the low 20 bits of an
// unkeyed 32-bit FNV-1a hash (names a sender can compute offline). With a seeded
// hash both cost about the same; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "common/json_doc.h"

namespace {

using portlyn::common::JsonDoc;

constexpr std::size_t kMessageBytes = 245 * 1024;
constexpr std::uint32_t kFnvPrime = 16777619u;
constexpr std::uint32_t kLowMask = (1u << 20) - 1;

// The inverse of the prime modulo 2^32 (Newton's iteration).
constexpr std::uint32_t Inverse(std::uint32_t a) {
  std::uint32_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint32_t kPrimeInverse = Inverse(kFnvPrime);
static_assert(kPrimeInverse * kFnvPrime == 1u);

std::uint32_t Fnv(std::uint32_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * kFnvPrime;
  return h;
}

bool Plain(unsigned c) { return c >= 0x30 && c <= 0x7a && c != '\\'; }

// A name of the prefix and four more characters whose hash ends in the low bits
// of target; empty when none of the tried suffixes fits.
std::string Colliding(const std::string& prefix, std::uint32_t target) {
  const std::uint32_t start = Fnv(2166136261u, prefix);
  for (unsigned a = 0x30; a <= 0x7a; ++a) {
    for (unsigned b = 0x30; b <= 0x7a; ++b) {
      for (unsigned c = 0x30; c <= 0x7a; ++c) {
        if (!Plain(a) || !Plain(b) || !Plain(c)) continue;
        const std::uint32_t h = (((start ^ a) * kFnvPrime ^ b) * kFnvPrime ^ c) * kFnvPrime;
        // The last byte d must make h ^ d equal target / prime in the low bits: d
        // changes only the low byte, so the rest of h must already agree.
        const std::uint32_t want = (target * kPrimeInverse) & kLowMask;
        if (((h ^ want) & kLowMask & ~0xFFu) != 0) continue;
        const unsigned d = (h ^ want) & 0xFFu;
        if (Plain(d)) {
          return prefix + static_cast<char>(a) + static_cast<char>(b) + static_cast<char>(c) +
                 static_cast<char>(d);
        }
      }
    }
  }
  return {};
}

std::string Message(bool crafted) {
  std::string text = "{";
  for (int i = 0; text.size() < kMessageBytes; ++i) {
    const std::string prefix = "m" + std::to_string(i) + "_";
    const std::string name = crafted ? Colliding(prefix, 0x5a5a5) : prefix + "abcd";
    if (name.empty()) continue;
    if (text.size() > 1) text += ',';
    text += "\"" + name + "\":\"1\"";
  }
  return text + "}";
}

const std::string& Text(bool crafted) {
  static const std::string ordinary = Message(false);
  static const std::string colliding = Message(true);
  return crafted ? colliding : ordinary;
}

std::map<bool, double>& Seconds() {
  static std::map<bool, double> s;
  return s;
}

void BM_ParseObject(benchmark::State& state) {
  const bool crafted = state.range(0) != 0;
  const std::string& text = Text(crafted);
  for (auto _ : state) {
    JsonDoc doc;
    benchmark::DoNotOptimize(doc.Parse(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(crafted ? "crafted names" : "ordinary names");
}
BENCHMARK(BM_ParseObject)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const bool crafted = r.benchmark_name().find("/1") != std::string::npos;
      Seconds()[crafted] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (Seconds().size() == 2 && Seconds()[false] > 0) {
      std::printf("one %zu KB object: ordinary names %.2f ms, crafted names %.2f ms (%.1fx)\n",
                  Text(false).size() / 1024, Seconds()[false], Seconds()[true],
                  Seconds()[true] / Seconds()[false]);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
