// Throughput of the message cipher on 64 KiB packs (the relay's pack size), with the
// inner layer alone and MD5 side by side, and the cost of sealing a channel key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/crypto.h"

namespace portlyn::common {
namespace {

constexpr std::size_t kPack = 64 * 1024;
const std::string kKey = "bench key 16byte";

std::string Pack() { return SecureRandomBytes(kPack); }

void BM_CipherEncrypt(benchmark::State& state) {
  const std::string pack = Pack();
  for (auto _ : state) benchmark::DoNotOptimize(TwoLayerCipher::Encrypt(pack, kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_CipherEncrypt);

void BM_CipherDecrypt(benchmark::State& state) {
  const std::string sealed = TwoLayerCipher::Encrypt(Pack(), kKey);
  for (auto _ : state) benchmark::DoNotOptimize(TwoLayerCipher::Decrypt(sealed, kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_CipherDecrypt);

// Bytes counted once per pack that is both encrypted and decrypted.
void BM_CipherEncryptDecrypt(benchmark::State& state) {
  const std::string pack = Pack();
  for (auto _ : state) {
    benchmark::DoNotOptimize(TwoLayerCipher::Decrypt(TwoLayerCipher::Encrypt(pack, kKey), kKey));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_CipherEncryptDecrypt);

void BM_InnerLayerEncryptDecrypt(benchmark::State& state) {
  const std::string pack = Pack();
  for (auto _ : state) benchmark::DoNotOptimize(TeaDecrypt(TeaEncrypt(pack, kKey), kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_InnerLayerEncryptDecrypt);

void BM_Md5Hex(benchmark::State& state) {
  const std::string pack = Pack();
  for (auto _ : state) benchmark::DoNotOptimize(Md5Hex(pack));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_Md5Hex);

// Argument 0: the key as OpenSSL writes it (LF lines, read by the PEM readers);
// 1: the same key with CR LF lines (read by our own DER reading).
void BM_SealChannelKey(benchmark::State& state) {
  std::string public_pem, private_pem;
  if (!GenerateRsaKeyPair(2048, &public_pem, &private_pem)) {
    state.SkipWithError("no key pair");
    return;
  }
  if (state.range(0) == 1) {
    std::string crlf;
    for (const char c : public_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    public_pem = crlf;
  }
  const std::string channel_key = RandomText(32);
  for (auto _ : state) benchmark::DoNotOptimize(SealWithPublicKey(channel_key, public_pem));
}
BENCHMARK(BM_SealChannelKey)->Arg(0)->Arg(1);

// Keeps each run's throughput so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const double both = Rate("BM_CipherEncryptDecrypt");
    const double inner = Rate("BM_InnerLayerEncryptDecrypt");
    const double md5 = Rate("BM_Md5Hex");
    if (both <= 0) return;
    std::printf("\ncipher encrypt+decrypt on 64 KiB packs: %.1f MB/s\n", both / 1e6);
    if (inner > 0) std::printf("inner layer alone / both layers: %.2fx\n", inner / both);
    if (md5 > 0) std::printf("MD5 / cipher encrypt+decrypt: %.2fx\n", md5 / both);
  }

 private:
  double Rate(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }

  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace portlyn::common

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  portlyn::common::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
