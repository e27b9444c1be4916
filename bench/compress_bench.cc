// Pack compression in 64 KiB packs (what the node reads from a visitor at a time):
// MB/s and ratio of the classic zlib library at level 6 beside libdeflate at every
// level and the packs' own path (sampling, stored blocks, kPackLevel), for
// incompressible data and a text corpus (the repository's own sources), plus
// decompression of both. Prints a table of ratios after the runs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/net/zlib_codec.h"

namespace portlyn::net {
namespace {

constexpr std::size_t kPack = 64 * 1024;
// Checked after a whole file is appended, so the corpus ends at a file's end and can pass this
// size by part of the last file.
constexpr std::size_t kCorpusLimit = 8u << 20;

// The repository's sources and documents, concatenated (at most 8 MiB).
const std::string& TextCorpus() {
  static const std::string corpus = [] {
    std::string all;
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"src", "server", "tests", "bench", "docs"}) {
      const auto root = std::filesystem::path(PORTLYN_SOURCE_DIR) / dir;
      // Iterating over a missing directory would throw, so an absent one is passed over.
      if (!std::filesystem::exists(root)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() &&
            (ext == ".cc" || ext == ".h" || ext == ".md" || ext == ".json")) {
          files.push_back(e.path());
        }
      }
    }
    // Directory order is unspecified. Sorting fixes both the order of the text and which files fit
    // under the limit, so runs on the same tree compress the same bytes.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      // A new stream per file: inserting an empty file's buffer sets the fail bit, which would
      // block later files if the stream were shared.
      std::ostringstream text;
      text << in.rdbuf();
      all += text.str();
      if (all.size() >= kCorpusLimit) break;
    }
    return all;
  }();
  return corpus;
}

// Drawn once per process, so all compressors get the same bytes: 4 MiB, or 64 full packs.
const std::string& Random() {
  static const std::string bytes = common::SecureRandomBytes(4u << 20);
  return bytes;
}

const std::string& Data(int which) { return which == 0 ? Random() : TextCorpus(); }
const char* DataName(int which) { return which == 0 ? "incompressible" : "text"; }

// Every 64 KiB pack of the data through one compressor; counts the ratio.
template <typename F>
void RunPacks(benchmark::State& state, const std::string& data, F&& compress) {
  // Without one full pack the loop would move no bytes and the ratio would be 0 / 0, so the run is
  // reported as skipped instead.
  if (data.size() < kPack) {
    state.SkipWithError("no data");
    return;
  }
  // Reset at the start of each pass, so after the loop they hold the totals of a single pass, not
  // of the whole run.
  std::size_t in = 0, out = 0;
  for (auto _ : state) {
    in = out = 0;
    // A tail shorter than a pack is left out: 200000 bytes give 3 packs, 196608 bytes, and the
    // last 3392 aren't used.
    for (std::size_t off = 0; off + kPack <= data.size(); off += kPack) {
      out += compress(std::string_view(data).substr(off, kPack));
      in += kPack;
    }
  }
  // The rate counts bytes going in, so it can be compared between compressors whatever their
  // output size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
  // Output over input, so smaller is better: 0.25 means a pack shrinks to a quarter.
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
}

std::size_t Zlib6(std::string_view in) {
  // Passed in as the buffer's capacity, the worst case for this input; compress2 overwrites it
  // with the real compressed length, which is what gets returned.
  uLongf len = compressBound(static_cast<uLong>(in.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uLong>(in.size()), 6);
  return len;
}

// Argument: 0 incompressible, 1 text.
void BM_Zlib6(benchmark::State& state) {
  // The run's name carries only this number, as in BM_Zlib6/1, and PrintRatios looks runs up by
  // it; the label is for the reader of the console table.
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(DataName(which));
  RunPacks(state, Data(which), Zlib6);
}
BENCHMARK(BM_Zlib6)->Arg(0)->Arg(1);

// Arguments: data, libdeflate level.
void BM_Libdeflate(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  state.SetLabel(DataName(which));
  std::string out;
  // RunPacks adds up the returned sizes, so the ratio holds only if each call leaves just the
  // current pack's output in the string.
  RunPacks(state, Data(which), [&](std::string_view in) {
    CompressAtLevel(in, level, &out);
    return out.size();
  });
}
// Each data set is run with each level, 16 runs named like BM_Libdeflate/1/6. PrintRatios repeats
// this level list, so a level added here must be added there to be printed.
BENCHMARK(BM_Libdeflate)->ArgsProduct({{0, 1}, {1, 2, 3, 4, 5, 6, 7, 9}});

void BM_PackPath(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(DataName(which));
  std::string out;
  RunPacks(state, Data(which), [&](std::string_view in) {
    Compress(in, &out);
    return out.size();
  });
}
BENCHMARK(BM_PackPath)->Arg(0)->Arg(1);

// Decompression of the packs written by the classic library (level 6) and by the
// packs' path, with the classic library's inflate and with Uncompress.
std::vector<std::string> Packed(int which, bool classic) {
  // Called before the timed loop by the decompression benchmarks, so compressing costs them
  // nothing. Data shorter than one pack gives an empty list.
  std::vector<std::string> packs;
  const std::string& data = Data(which);
  for (std::size_t off = 0; off + kPack <= data.size(); off += kPack) {
    std::string_view in = std::string_view(data).substr(off, kPack);
    std::string out;
    if (classic) {
      uLongf len = compressBound(static_cast<uLong>(in.size()));
      out.resize(len);
      compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), 6);
      // Cuts the buffer from its worst-case size to the real length; otherwise the pack would
      // carry unused bytes at its end and p.size() would be too large.
      out.resize(len);
    } else {
      Compress(in, &out);
    }
    packs.push_back(out);
  }
  return packs;
}

void BM_ZlibInflate(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(DataName(which));
  const auto packs = Packed(which, true);
  std::string out(kPack, '\0');
  for (auto _ : state) {
    for (const auto& p : packs) {
      // Must be set again for each pack: uncompress takes it as the buffer's capacity and
      // overwrites it with the length written.
      uLongf len = kPack;
      uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                 reinterpret_cast<const Bytef*>(p.data()), static_cast<uLong>(p.size()));
    }
  }
  // Counts bytes after decompression, as BM_PackUncompress does, so the two speeds can be divided
  // even though their packs differ in size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packs.size() * kPack));
}
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1);

void BM_PackUncompress(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(DataName(which));
  const auto packs = Packed(which, false);
  std::string out;
  for (auto _ : state) {
    for (const auto& p : packs) Uncompress(p, &out, 1u << 20, nullptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packs.size() * kPack));
}
BENCHMARK(BM_PackUncompress)->Arg(0)->Arg(1);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Creates a zeroed entry even for a skipped run; its rate stays 0, which the printing treats
      // as not measured.
      Entry& e = entries_[run.benchmark_name()];
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        e.rate = it->second.value;
      }
      if (auto it = run.counters.find("ratio"); it != run.counters.end())
        e.ratio = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    for (int which : {0, 1}) {
      const std::string arg = std::to_string(which);
      const Entry base = Get("BM_Zlib6/" + arg);
      // Each line of the table divides by the zlib run, so without it, for instance after a
      // filter, this data set is passed over entirely.
      if (base.rate <= 0) continue;
      std::printf(
          "\n%s data, 64 KiB packs (%.1f MB)       MB/s   ratio   x zlib-6 speed   ratio / "
          "zlib-6\n",
          DataName(which), static_cast<double>(Data(which).size()) / 1e6);
      // Compared with itself, so this line shows 1.00x and 1.000 as the reference.
      Line("zlib level 6 (before)", base, base);
      for (int level : {1, 2, 3, 4, 5, 6, 7, 9}) {
        Line("libdeflate level " + std::to_string(level),
             Get("BM_Libdeflate/" + arg + "/" + std::to_string(level)), base);
      }
      Line("pack path (level " + std::to_string(kPackLevel) + ", stored when sampled flat)",
           Get("BM_PackPath/" + arg), base);
      const Entry zin = Get("BM_ZlibInflate/" + arg), din = Get("BM_PackUncompress/" + arg);
      if (zin.rate > 0 && din.rate > 0) {
        std::printf("  decompression: zlib %.1f MB/s, packs' path %.1f MB/s, %.2fx\n",
                    zin.rate / 1e6, din.rate / 1e6, din.rate / zin.rate);
      }
    }
  }

 private:
  struct Entry {
    double rate = 0;
    double ratio = 0;
  };
  // Uses find because operator[] would insert and isn't available in a const method. An unknown
  // name gives a zero entry, which callers test by its rate.
  Entry Get(const std::string& name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? Entry{} : it->second;
  }
  // Prints nothing for a run that didn't happen. With a base of 40 MB/s at ratio 0.250, an entry
  // of 120 MB/s at 0.300 shows 3.00x and 1.200: three times as fast, with output a fifth larger.
  static void Line(const std::string& name, const Entry& e, const Entry& base) {
    if (e.rate <= 0) return;
    std::printf("  %-44s %8.1f  %6.3f  %8.2fx  %12.3f\n", name.c_str(), e.rate / 1e6, e.ratio,
                e.rate / base.rate, e.ratio / base.ratio);
  }
  std::map<std::string, Entry> entries_;
};

}  // namespace
}  // namespace portlyn::net

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is a mistyped option; the
  // program ends before spending time on runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  portlyn::net::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Needs the finished runs, since it reads only what ReportRuns has collected.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
