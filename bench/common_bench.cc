// Shared services on the data path: keyed store operations per second on 1 and 2
// threads (beside a plain std::unordered_map under a std::mutex), and JSON
// parse + serialise throughput on a 4 KiB message. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_doc.h"
#include "common/keyed_store.h"

namespace {

using portlyn::common::JsonDoc;
using portlyn::common::KeyedStore;

// Both stores are filled with exactly this many keys, so the wrapped index in Get and Put hits an
// existing key on each pass.
constexpr int kKeys = 4096;

std::vector<std::string> MakeKeys() {
  std::vector<std::string> keys;
  // The multiplier leaves 1707 modulo the prime 999983, so the keys are distinct and out of
  // numeric order: i = 1 gives 1707, i = 585 gives 998595 and i = 586 wraps to 319. The LL
  // matters, as a 32-bit product would overflow from i = 22.
  for (int i = 0; i < kKeys; ++i)
    keys.push_back("upflow=" + std::to_string(100000007LL * i % 999983));
  return keys;
}

// Built on the first call. Initialisation of a local static is thread-safe, so two benchmark
// threads may arrive here together.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = MakeKeys();
  return keys;
}

// One store serves all KeyedStore runs, and what a run writes stays for the next. The second
// static does the filling, so a thread arriving early waits until all keys are in and none
// measures a half-filled store.
KeyedStore& Store() {
  static KeyedStore store;
  static const bool filled = [] {
    store.Open();
    for (const auto& k : Keys()) store.Put(k, "1234567");
    return true;
  }();
  (void)filled;
  return store;
}

// The obvious alternative, for comparison.
class BaselineStore {
 public:
  void Put(const std::string& key, std::string_view value) {
    std::lock_guard lock(mutex_);
    map_[key].assign(value);
  }
  // The copy is made before the lock is released, so a later Put can't change what the caller
  // holds. A missing key gives an empty string and isn't inserted.
  std::string Get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? std::string() : it->second;
  }
  // Reading, adding and writing back happen under one lock, so concurrent adds to a key aren't
  // lost. A stored "1234567" plus 1460 becomes "1236027", and the number 1236027 is returned.
  std::int64_t Add(const std::string& key, std::int64_t n) {
    std::lock_guard lock(mutex_);
    std::string& v = map_[key];
    std::int64_t sum = portlyn::common::TextToInt(v) + n;
    v = std::to_string(sum);
    return sum;
  }

 private:
  // Guards map_; each method holds it for its whole body.
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
};

// Filled with the same keys and values as Store(), so that both sides of a ratio start from equal
// contents.
BaselineStore& Baseline() {
  static BaselineStore store;
  static const bool filled = [] {
    for (const auto& k : Keys()) store.Put(k, "1234567");
    return true;
  }();
  (void)filled;
  return store;
}

template <typename S>
void Get(benchmark::State& state, S& store) {
  const auto& keys = Keys();
  // Spreads the threads out: thread 0 starts at key 0 and thread 1 at key 977, so they don't walk
  // the same keys in step.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.Get(keys[i++ % kKeys]));
  }
  state.SetItemsProcessed(state.iterations());
}

// Overwrites existing keys with a value of the same length, so neither the key count nor the value
// size changes during the run.
template <typename S>
void Put(benchmark::State& state, S& store) {
  const auto& keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) store.Put(keys[i++ % kKeys], "7654321");
  state.SetItemsProcessed(state.iterations());
}

template <typename S>
void Add(benchmark::State& state, S& store) {
  // A few counters, as the relay counts traffic per instance.
  const auto& keys = Keys();
  // No offset per thread here: both threads start at the first of the same eight keys, so the
  // two-thread run measures contended counters.
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.Add(keys[i++ % 8], 1460));
  state.SetItemsProcessed(state.iterations());
}

// The reporter pairs these by name: a KeyedStore function needs a Baseline twin whose name is
// otherwise identical, or its ratio is left out.
void BM_KeyedStore_Get(benchmark::State& s) { Get(s, Store()); }
void BM_KeyedStore_Put(benchmark::State& s) { Put(s, Store()); }
void BM_KeyedStore_Add(benchmark::State& s) { Add(s, Store()); }
void BM_Baseline_Get(benchmark::State& s) { Get(s, Baseline()); }
void BM_Baseline_Put(benchmark::State& s) { Put(s, Baseline()); }
void BM_Baseline_Add(benchmark::State& s) { Add(s, Baseline()); }
// Rates are taken from wall-clock time, which is what shows whether a second thread helps. Options
// add suffixes to the run's name, so both twins need the same ones.
BENCHMARK(BM_KeyedStore_Get)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Baseline_Get)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_KeyedStore_Put)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Baseline_Put)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_KeyedStore_Add)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Baseline_Add)->Threads(1)->Threads(2)->UseRealTime();

// A node's reply with a list of mappings: about 4 KiB, Chinese text, escapes, numbers.
std::string Message() {
  std::string text = R"({"type":"back get_nat_info","msg":"获取映射列表成功","result":1,"list":[)";
  // The size is checked in bytes before each entry, so the list ends with the first entry that
  // reaches 4000 and the text is slightly longer than that.
  for (int i = 0; text.size() < 4000; ++i) {
    if (i != 0) text += ",";
    text += R"({"nnid":)" + std::to_string(1000 + i) + R"(,"nat_name":"我的网站)" +
            std::to_string(i) + R"(","protocol":"tcp","lip":"127.0.0.1","lport":"8080","wport":)" +
            std::to_string(20000 + i) +
            R"(,"domain":"http:\/\/a.example\/x","setting":"compress_1|encrypt_0","rate":1.50})";
  }
  text += "]}";
  return text;
}

// A new document per pass puts its construction and destruction inside the timing. The rate counts
// input bytes, not the bytes written.
void BM_Json_ParseSerialise(benchmark::State& state) {
  const std::string text = Message();
  for (auto _ : state) {
    JsonDoc doc;
    doc.Parse(text);
    benchmark::DoNotOptimize(doc.Serialise());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["message_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Json_ParseSerialise);

void BM_Json_Parse(benchmark::State& state) {
  const std::string text = Message();
  for (auto _ : state) {
    JsonDoc doc;
    benchmark::DoNotOptimize(doc.Parse(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Json_Parse);

// Parses once before the loop, so only serialising is timed. Output bytes are summed because the
// serialised text may differ in length from the message.
void BM_Json_Serialise(benchmark::State& state) {
  JsonDoc doc;
  doc.Parse(Message());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.Serialise();
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Json_Serialise);

// The seed document turns the message into wire form first, so that ParseWire reads what
// SerialiseWire wrote and the rate counts wire bytes.
void BM_Json_ParseSerialiseWire(benchmark::State& state) {
  JsonDoc seed;
  seed.Parse(Message());
  const std::string wire = seed.SerialiseWire();
  for (auto _ : state) {
    JsonDoc doc;
    doc.ParseWire(wire);
    benchmark::DoNotOptimize(doc.SerialiseWire());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_Json_ParseSerialiseWire);

void BM_Json_BuildRequest(benchmark::State& state) {
  for (auto _ : state) {
    JsonDoc doc;
    doc.SetText("type", "start_nat");
    doc.SetText("nnid", "1234");
    doc.SetText("token", "0123456789abcdef0123456789abcdef");
    doc.SetText("msg", "启动映射");
    benchmark::DoNotOptimize(doc.SerialiseWire());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Json_BuildRequest);

// Console output plus the store-to-baseline ratios of operations per second.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates. Only the median is kept, under its
      // own suffixed name; a ratio of two deviations would mean nothing.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  // Runs after the last benchmark, when both halves of each pair are in rates_.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nKeyedStore vs unordered_map+mutex (ops/s ratio, >1 = store faster):\n");
    for (const auto& [name, rate] : rates_) {
      std::string base = name;
      auto pos = base.find("KeyedStore");
      if (pos == std::string::npos) continue;
      // The 10 is the length of "KeyedStore": BM_KeyedStore_Get becomes BM_Baseline_Get, with
      // suffixes such as the thread count kept.
      base.replace(pos, 10, "Baseline");
      auto b = rates_.find(base);
      // The twin is absent when a filter left it out, and a zero rate can't be divided by.
      if (b == rates_.end() || b->second <= 0) continue;
      std::printf("  %-40s %6.2f Mops/s  ratio %.2f\n", name.c_str(), rate / 1e6, rate / b->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
