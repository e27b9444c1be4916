// Throughput of the message cipher on 64 KiB packs (the relay's pack size), with the
// inner layer alone and MD5 side by side; a 128 KiB chunk split into 16 packs through
// each lane path (scalar and every SIMD level this processor has) side by side; and
// the cost of sealing a channel key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/cipher_lanes.h"
#include "common/crypto.h"

namespace portlyn::common {
namespace {

constexpr std::size_t kPack = 64 * 1024;
// Sixteen characters, shared by sealing and opening so that the decrypting benchmarks read packs
// made with the same key.
const std::string kKey = "bench key 16byte";

// Callers draw the pack before their timed loop, so the cost of random bytes stays out of the
// figures.
std::string Pack() { return SecureRandomBytes(kPack); }

void BM_CipherEncrypt(benchmark::State& state) {
  const std::string pack = Pack();
  for (auto _ : state) benchmark::DoNotOptimize(TwoLayerCipher::Encrypt(pack, kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_CipherEncrypt);

void BM_CipherDecrypt(benchmark::State& state) {
  // Sealed once outside the timing. The rate below counts the 64 KiB of plain data rather than the
  // sealed length, which keeps it comparable with encryption.
  const std::string sealed = TwoLayerCipher::Encrypt(Pack(), kKey);
  for (auto _ : state) benchmark::DoNotOptimize(TwoLayerCipher::Decrypt(sealed, kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_CipherDecrypt);

// Bytes counted once per pack that is both encrypted and decrypted.
void BM_CipherEncryptDecrypt(benchmark::State& state) {
  // Because a round trip counts as one pack, 400 MB/s each way would show here as 200 MB/s.
  const std::string pack = Pack();
  for (auto _ : state) {
    benchmark::DoNotOptimize(TwoLayerCipher::Decrypt(TwoLayerCipher::Encrypt(pack, kKey), kKey));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_CipherEncryptDecrypt);

// Counts bytes the same way as the two-layer round trip, so dividing the two rates shows how much
// the rest of the cipher costs.
void BM_InnerLayerEncryptDecrypt(benchmark::State& state) {
  const std::string pack = Pack();
  for (auto _ : state) benchmark::DoNotOptimize(TeaDecrypt(TeaEncrypt(pack, kKey), kKey));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPack));
}
BENCHMARK(BM_InnerLayerEncryptDecrypt);

// A 128 KiB chunk as the relay splits it for the widest lanes: 16 packs of 8 KiB.
constexpr std::size_t kSplitPacks = 16;
constexpr std::size_t kSplitPack = 8 * 1024;
constexpr std::size_t kSplitChunk = kSplitPacks * kSplitPack;

// Owns the packs and the views the lane functions take. The views point into this object's own
// strings, so the strings must not be changed or resized afterwards, and a copy's views would
// still point into the source object.
struct SplitChunk {
  std::vector<std::string> plains, sealed;
  std::vector<std::string_view> plain_views, sealed_views;
  std::string salts;
  // Both vectors get their full size first, because EncryptMany writes its results straight into
  // the elements of sealed.
  SplitChunk() : plains(kSplitPacks), sealed(kSplitPacks) {
    for (auto& p : plains) p = SecureRandomBytes(kSplitPack);
    // Taken only after the strings are filled, since assigning to a string can move its bytes and
    // leave a view dangling; the sealed views wait for EncryptMany for the same reason.
    plain_views.assign(plains.begin(), plains.end());
    // One salt per pack, laid end to end and drawn ahead, so the encrypt benchmark doesn't time
    // the random generator.
    salts = SecureRandomBytes(kSplitPacks * kCipherSaltBytes);
    TwoLayerCipher::EncryptMany(plain_views.data(), kSplitPacks, kKey, kOuterRoundConstant,
                                sealed.data());
    sealed_views.assign(sealed.begin(), sealed.end());
  }
  const unsigned char* salt() const { return reinterpret_cast<const unsigned char*>(salts.data()); }
};

// Argument: the index of the path in SupportedCipherLanes().
bool PickPath(benchmark::State& state, CipherLanes* path) {
  const auto paths = SupportedCipherLanes();
  const auto i = static_cast<std::size_t>(state.range(0));
  // The benchmarks register a fixed set of indices, while the list depends on the processor. With
  // three supported paths, indices 3 and 4 end here as skipped.
  if (i >= paths.size()) {
    state.SkipWithError("not on this processor");
    return false;
  }
  *path = paths[i];
  state.SetLabel(CipherLanesName(*path));
  return true;
}

void BM_SplitEncrypt(benchmark::State& state) {
  // Left unset until PickPath returns true, so a false result must end the benchmark before the
  // path is used.
  CipherLanes path;
  if (!PickPath(state, &path)) return;
  SplitChunk c;
  std::vector<std::string> outs(kSplitPacks);
  for (auto _ : state) {
    // Each pass repeats the same packs, key and salts, so the paths are compared on identical
    // work.
    EncryptPacksOn(path, c.plain_views.data(), kSplitPacks, kKey, kOuterRoundConstant, c.salt(),
                   outs.data());
    benchmark::DoNotOptimize(outs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSplitChunk));
}
// The range includes both ends, giving five runs, 0 to 4; the suffix is the path's index, which
// PrintRatios uses to find the run.
BENCHMARK(BM_SplitEncrypt)->DenseRange(0, 4);

void BM_SplitDecrypt(benchmark::State& state) {
  CipherLanes path;
  if (!PickPath(state, &path)) return;
  SplitChunk c;
  std::vector<std::string> outs(kSplitPacks);
  for (auto _ : state) {
    // Takes the same round constant that SplitChunk sealed with; the two must change together.
    DecryptPacksOn(path, c.sealed_views.data(), kSplitPacks, kKey, kOuterRoundConstant,
                   outs.data());
    benchmark::DoNotOptimize(outs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSplitChunk));
}
BENCHMARK(BM_SplitDecrypt)->DenseRange(0, 4);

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
  // The key pair is made before the loop, so its slow generation isn't part of the sealing cost.
  if (!GenerateRsaKeyPair(2048, &public_pem, &private_pem)) {
    state.SkipWithError("no key pair");
    return;
  }
  if (state.range(0) == 1) {
    std::string crlf;
    // Puts a CR before each LF and copies other characters as they are, so "A\nB" becomes "A\r\nB"
    // and the key itself is unchanged.
    for (const char c : public_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    public_pem = crlf;
  }
  const std::string channel_key = RandomText(32);
  // No byte count is set, so the result is time per seal; the reporter finds no throughput for it
  // and leaves it out of the ratios.
  for (auto _ : state) benchmark::DoNotOptimize(SealWithPublicKey(channel_key, public_pem));
}
BENCHMARK(BM_SealChannelKey)->Arg(0)->Arg(1);

// Keeps each run's throughput so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      // A skipped run has no such counter and so no entry, which Rate turns into 0.
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const double both = Rate("BM_CipherEncryptDecrypt");
    const double inner = Rate("BM_InnerLayerEncryptDecrypt");
    const double md5 = Rate("BM_Md5Hex");
    // The round trip is the divisor for the lines below. If it wasn't run, nothing is printed
    // here, the lane table included.
    if (both <= 0) return;
    std::printf("\ncipher encrypt+decrypt on 64 KiB packs: %.1f MB/s\n", both / 1e6);
    // With the inner layer at 300 MB/s and both layers at 100 MB/s this prints 3.00x.
    if (inner > 0) std::printf("inner layer alone / both layers: %.2fx\n", inner / both);
    if (md5 > 0) std::printf("MD5 / cipher encrypt+decrypt: %.2fx\n", md5 / both);
    const auto paths = SupportedCipherLanes();
    // Index 0 serves as the scalar reference of the table, so SupportedCipherLanes() has to list
    // the scalar path first.
    const double enc0 = Rate("BM_SplitEncrypt/0"), dec0 = Rate("BM_SplitDecrypt/0");
    if (enc0 <= 0 || dec0 <= 0) return;
    std::printf(
        "\n128 KiB as 16 packs of 8 KiB encrypt MB/s   decrypt MB/s   x scalar (enc, dec)\n");
    // Goes by the paths of this processor, not by the registered indices, so the skipped runs get
    // no row. A path left out by a filter shows zeros.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const double enc = Rate("BM_SplitEncrypt/" + std::to_string(i));
      const double dec = Rate("BM_SplitDecrypt/" + std::to_string(i));
      std::printf("  %-27s %12.1f %14.1f   %.2fx, %.2fx\n", CipherLanesName(paths[i]), enc / 1e6,
                  dec / 1e6, enc / enc0, dec / dec0);
    }
  }

 private:
  // Returns 0 for a run that wasn't recorded, so callers must check a rate before dividing by it.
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
  // Comes after the runs, as it reads the rates they left in the reporter.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
