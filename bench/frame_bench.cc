// Frame protection cost against the bare cipher.
//
// encrypt/<frame> runs Encryptor::encrypt and decrypt/<frame> runs
// Decryptor::decrypt on protected frames, each writing into an output buffer
// reused from frame to frame (as the add-on writes into the host's new
// buffer); the baseline of each is one AES-128-GCM seal or open of the same
// number of bytes from the input into such an output buffer with a ready
// context (crypto::Aes128Gcm), nothing else. The frames are a 160-byte
// Opus-size frame; H.264 access units of the shared fixture streams of about
// 1 KB and 10 KB; the largest frame of each fixture in quorlin/test/fixtures
// (a VP8 key frame, a VP9 superframe, an H.265 access unit with parameter
// sets and two slices, an H.264 access unit of 24 slices), named with its
// size in bytes; built-in frames of 10 KB and 100 KB per video codec: a
// key-frame header (VP8, VP9) or an IDR slice (H.264, H.265) followed by
// bytes without zeros; and for AV1 the key and the delta temporal unit of
// quorlin/test/fixtures/av1/libaom_key_delta.obu (14 KB, 6.5 KB) and a
// built-in temporal unit of 100 KB.
//
// Product and baseline run in alternating blocks inside one benchmark, so
// that both see the same machine load; each benchmark runs five times and
// the table after the run gives the medians of the time per frame, the
// baseline's time per frame and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "quorlin/aes_gcm.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/av1.h"
#include "quorlin/cryptor/decryptor.h"
#include "quorlin/cryptor/encryptor.h"
#include "quorlin/cryptor/hash_ratchet.h"

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;

namespace {

using base::Bytes;
using quorlin::cryptor::Codec;
using quorlin::cryptor::Decryptor;
using quorlin::cryptor::Encryptor;
using quorlin::cryptor::HashRatchet;
using quorlin::cryptor::MediaType;

struct BenchFrame {
  std::string name;
  Codec codec;
  Bytes bytes;
};

base::SecretBytes bench_secret() { return base::SecretBytes(16, 0x5C); }

// Bytes without zeros: no start code can appear in a built-in payload.
Bytes pseudo_random_payload(size_t size, uint32_t seed) {
  Bytes out(size);
  for (uint8_t& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(1 + (seed >> 24) % 255);
  }
  return out;
}

// The clear part of a built-in frame: an H.264 or H.265 IDR slice header,
// a VP8 or VP9 key-frame header of 160 x 120 pixels.
Bytes built_in_header(Codec codec) {
  switch (codec) {
    case Codec::H264: return {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
    case Codec::H265: return {0x00, 0x00, 0x00, 0x01, 0x26, 0x01, 0xAF};
    case Codec::VP8: return {0x50, 0x45, 0x00, 0x9D, 0x01, 0x2A, 0xA0, 0x00, 0x78, 0x00};
    case Codec::VP9: return {0x82, 0x49, 0x83, 0x42, 0x00, 0x09, 0xF0, 0x07, 0x76};
    default: return {};
  }
}

Bytes built_in_frame(Codec codec, size_t size) {
  Bytes frame = built_in_header(codec);
  const Bytes payload = pseudo_random_payload(size - frame.size(), 7);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frames of an Annex B stream, cut before every access unit delimiter:
// a NAL unit whose first header byte, masked with `mask`, is `delimiter`
// (H.264: 09 under 1F; H.265: 46 under 7E), a 00 before 00 00 01 included.
std::vector<Bytes> access_units(const Bytes& stream, uint8_t delimiter, uint8_t mask) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & mask) == delimiter) {
      cuts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<Bytes> frames;
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return frames;
}

// The frames of an IVF file (32-byte header; per frame a 4-byte
// little-endian size and an 8-byte timestamp before the frame).
std::vector<Bytes> ivf_frames(const Bytes& file) {
  std::vector<Bytes> frames;
  for (size_t at = 32; at + 12 <= file.size();) {
    const size_t size = file[at] | size_t{file[at + 1]} << 8 | size_t{file[at + 2]} << 16 | size_t{file[at + 3]} << 24;
    if (at + 12 + size > file.size()) break;
    frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + 12),
                        file.begin() + static_cast<std::ptrdiff_t>(at + 12 + size));
    at += 12 + size;
  }
  return frames;
}

// The largest frame of a fixture in quorlin/test/fixtures, named
// `<prefix>-<size>`; a built-in frame of 4000 bytes if the file is missing.
BenchFrame largest_fixture_frame(const char* prefix, Codec codec, const char* file) {
  const Bytes bytes = read_file(std::filesystem::path(QUORLIN_SOURCE_DIR) / "quorlin" / "test" / "fixtures" / file);
  std::vector<Bytes> frames;
  switch (codec) {
    case Codec::H264: frames = access_units(bytes, 0x09, 0x1F); break;
    case Codec::H265: frames = access_units(bytes, 0x46, 0x7E); break;
    default: frames = ivf_frames(bytes); break;
  }
  Bytes largest;
  for (Bytes& frame : frames) {
    if (frame.size() > largest.size()) largest = std::move(frame);
  }
  if (largest.empty()) {
    std::fprintf(stderr, "fixture %s not found; using a built-in frame of 4000 bytes\n", file);
    largest = built_in_frame(codec, 4000);
  }
  return {std::string(prefix) + "-" + std::to_string(largest.size()), codec, largest};
}

// The access unit of a fixture stream whose size is closest to `target`.
Bytes fixture_access_unit(const char* file, size_t target) {
  const Bytes stream =
      read_file(std::filesystem::path(QUORLIN_SOURCE_DIR).parent_path() / "shared" / "fixtures" / file);
  Bytes best;
  for (Bytes& frame : access_units(stream, 0x09, 0x1F)) {
    const size_t distance = frame.size() > target ? frame.size() - target : target - frame.size();
    const size_t best_distance = best.size() > target ? best.size() - target : target - best.size();
    if (best.empty() || distance < best_distance) best = std::move(frame);
  }
  if (best.empty()) {
    std::fprintf(stderr, "fixture %s not found; using a built-in frame of %zu bytes\n", file, target);
    return built_in_frame(Codec::H264, target);
  }
  return best;
}

const std::vector<BenchFrame>& bench_frames() {
  static const std::vector<BenchFrame> frames = {
      {"opus-160", Codec::OPUS, pseudo_random_payload(160, 3)},
      {"h264-1k", Codec::H264, fixture_access_unit("baseline_slices.h264", 1000)},
      {"h264-10k", Codec::H264, fixture_access_unit("high.h264", 10000)},
      {"h264-100k", Codec::H264, built_in_frame(Codec::H264, 100000)},
      largest_fixture_frame("h264-24-slices", Codec::H264, "h264_24_slices.h264"),
      largest_fixture_frame("h265-au", Codec::H265, "h265_two_slices.hevc"),
      {"h265-10k", Codec::H265, built_in_frame(Codec::H265, 10000)},
      {"h265-100k", Codec::H265, built_in_frame(Codec::H265, 100000)},
      largest_fixture_frame("vp8-key", Codec::VP8, "vp8.ivf"),
      {"vp8-10k", Codec::VP8, built_in_frame(Codec::VP8, 10000)},
      {"vp8-100k", Codec::VP8, built_in_frame(Codec::VP8, 100000)},
      largest_fixture_frame("vp9-frame", Codec::VP9, "vp9_superframes.ivf"),
      {"vp9-10k", Codec::VP9, built_in_frame(Codec::VP9, 10000)},
      {"vp9-100k", Codec::VP9, built_in_frame(Codec::VP9, 100000)},
  };
  return frames;
}

// --- AV1 ---

// A temporal delimiter, a sequence header (11 bytes, their content does not
// matter here) and one frame OBU: `size` bytes in all.
Bytes built_in_av1(size_t size) {
  Bytes unit = {0x12, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0xC4, 0xFF, 0xDF, 0x00, 0x68, 0x02, 0x10, 0x32};
  const size_t payload = size - unit.size() - 3;  // a 3-byte size field
  unit.insert(unit.end(), {static_cast<uint8_t>(payload | 0x80), static_cast<uint8_t>(payload >> 7 | 0x80),
                           static_cast<uint8_t>(payload >> 14)});
  const Bytes bytes = pseudo_random_payload(payload, 11);
  unit.insert(unit.end(), bytes.begin(), bytes.end());
  return unit;
}

// The temporal units of a fixture stream, cut before every temporal
// delimiter.
std::vector<Bytes> av1_temporal_units(const char* file) {
  const auto path = std::filesystem::path(QUORLIN_SOURCE_DIR) / "quorlin" / "test" / "fixtures" / "av1" / file;
  std::ifstream in(path, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Bytes> units;
  for (base::ByteView rest(stream); !rest.empty();) {
    const auto obu = quorlin::cryptor::av1::read_obu(rest);
    if (!obu.has_value()) break;
    if (quorlin::cryptor::av1::obu_type(obu->header) == quorlin::cryptor::av1::kObuTemporalDelimiter || units.empty()) {
      units.emplace_back();
    }
    units.back().insert(units.back().end(), rest.begin(),
                        rest.begin() + static_cast<std::ptrdiff_t>(obu->encoded_size));
    rest = rest.subspan(obu->encoded_size);
  }
  return units;
}

const std::vector<BenchFrame>& av1_bench_frames() {
  static const std::vector<BenchFrame> frames = [] {
    std::vector<Bytes> units = av1_temporal_units("libaom_key_delta.obu");
    if (units.size() < 2) {
      std::fprintf(stderr, "AV1 fixture not found; using built-in temporal units\n");
      units = {built_in_av1(14000), built_in_av1(6500)};
    }
    return std::vector<BenchFrame>{
        {"av1-key-14k", Codec::AV1, units[0]},
        {"av1-delta-6k", Codec::AV1, units[1]},
        {"av1-100k", Codec::AV1, built_in_av1(100000)},
    };
  }();
  return frames;
}

MediaType media_type_of(const BenchFrame& frame) {
  return frame.codec == Codec::OPUS ? MediaType::AUDIO : MediaType::VIDEO;
}

std::unique_ptr<Encryptor> ready_encryptor() {
  auto encryptor = std::make_unique<Encryptor>(quorlin::steady_clock());
  encryptor->install_ratchet(HashRatchet(bench_secret()));
  return encryptor;
}

// Operations are timed in blocks of this many, product and baseline
// alternating.
constexpr size_t kBlock = 16;
// Distinct frames per batch on the decrypt side: a multiple of kBlock, and
// about 512 KB of frames per side, so that (as frames fresh from the network
// would be) they are still in the caches.
size_t batch_size(size_t frame_size) {
  const size_t frames = std::clamp<size_t>((512 * 1024) / frame_size, kBlock, 64 * kBlock);
  return frames / kBlock * kBlock;
}

// Runs `product` and `baseline` kBlock times each per iteration on frames
// `next` to `next + kBlock - 1` of the batch (refilled, untimed, when used
// up) and reports both times per frame and their ratio as counters.
template <class Product, class Baseline, class Refill>
void run_paired(benchmark::State& state, size_t frame_size, Product product, Baseline baseline, Refill refill) {
  using Steady = std::chrono::steady_clock;
  std::chrono::nanoseconds product_time{0};
  std::chrono::nanoseconds baseline_time{0};
  const size_t batch = batch_size(frame_size);
  size_t next = batch;
  for (auto _ : state) {
    if (next == batch) {
      refill();
      next = 0;
    }
    const auto t0 = Steady::now();
    for (size_t i = 0; i < kBlock; ++i) product(next + i);
    const auto t1 = Steady::now();
    for (size_t i = 0; i < kBlock; ++i) baseline(next + i);
    const auto t2 = Steady::now();
    product_time += t1 - t0;
    baseline_time += t2 - t1;
    next += kBlock;
  }
  const double frames = static_cast<double>(state.iterations() * kBlock);
  state.counters["ns_per_frame"] = static_cast<double>(product_time.count()) / frames;
  state.counters["baseline_ns"] = static_cast<double>(baseline_time.count()) / frames;
  state.counters["ratio"] = static_cast<double>(product_time.count()) / static_cast<double>(baseline_time.count());
}

void BM_Encrypt(benchmark::State& state, const BenchFrame& frame) {
  auto encryptor = ready_encryptor();
  const MediaType type = media_type_of(frame);
  auto cipher = crypto::Aes128Gcm::create(Bytes(16, 0x11)).value();
  Bytes output;
  quorlin::cryptor::BytesSink sink(output);
  Bytes buffer(frame.bytes.size());
  std::array<uint8_t, crypto::Aes128Gcm::kTagSize> tag{};
  uint32_t nonce = 0;
  run_paired(
      state, frame.bytes.size(),
      [&](size_t) {
        if (!encryptor->encrypt(type, frame.codec, frame.bytes, sink).has_value()) std::abort();
        benchmark::DoNotOptimize(output.data());
      },
      [&](size_t) {
        if (!cipher.begin(quorlin::make_frame_iv(++nonce), {}, true).has_value() ||
            !cipher.update(frame.bytes, buffer).has_value() || !cipher.finish_seal(tag).has_value()) {
          std::abort();
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(tag.data());
      },
      [] {});
}

void BM_Decrypt(benchmark::State& state, const BenchFrame& frame) {
  const MediaType type = media_type_of(frame);
  const size_t batch = batch_size(frame.bytes.size());
  auto encryptor = ready_encryptor();
  std::vector<Bytes> protected_frames(batch);
  std::unique_ptr<Decryptor> decryptor;

  auto cipher = crypto::Aes128Gcm::create(Bytes(16, 0x11)).value();
  struct Sealed {
    Bytes buffer;
    std::array<uint8_t, crypto::Aes128Gcm::kTagSize> tag{};
    quorlin::FrameIv iv{};
  };
  std::vector<Sealed> sealed(batch);
  uint32_t nonce = 0;

  // A frame cannot be decrypted twice and an opened buffer holds plaintext:
  // both sides get fresh frames for every batch (with a fresh sender key
  // state and fresh nonces on the product side).
  auto refill = [&] {
    encryptor->install_ratchet(HashRatchet(bench_secret()));
    for (Bytes& out : protected_frames) out = encryptor->encrypt(type, frame.codec, frame.bytes).value();
    decryptor = std::make_unique<Decryptor>(quorlin::steady_clock());
    decryptor->install_ratchet(HashRatchet(bench_secret()));
    for (Sealed& s : sealed) {
      s.iv = quorlin::make_frame_iv(++nonce);
      s.buffer = frame.bytes;
      if (!cipher.seal(s.iv, {}, s.buffer, s.tag).has_value()) std::abort();
    }
  };
  Bytes output;
  quorlin::cryptor::BytesSink sink(output);
  Bytes opened(frame.bytes.size());
  run_paired(
      state, frame.bytes.size(),
      [&](size_t i) {
        if (!decryptor->decrypt(type, protected_frames[i], sink).has_value()) std::abort();
        benchmark::DoNotOptimize(output.data());
      },
      [&](size_t i) {
        const Sealed& s = sealed[i];
        if (!cipher.begin(s.iv, {}, false).has_value() || !cipher.update(s.buffer, opened).has_value()) std::abort();
        auto verified = cipher.finish_open(base::ByteView(s.tag).first(quorlin::kTruncatedTagSize));
        if (!verified.has_value() || !*verified) std::abort();
        benchmark::DoNotOptimize(opened.data());
      },
      refill);
}

// The usual console output, then the table of medians.
// The ratio a frame's benchmarks must stay within: the 160-byte Opus frame
// 1.4, the H.264 1 KB access unit 1.6, every frame of
// 10 KB (the -10k frames, and any of 10000 bytes or more) and more 1.1.
std::optional<double> target_of(const BenchFrame& frame) {
  if (frame.name == "opus-160") return 1.4;
  if (frame.name == "h264-1k") return 1.6;
  const bool named_10k = frame.name.ends_with("-10k") || frame.name.ends_with("-100k");
  if (named_10k || frame.bytes.size() >= 10000) return 1.1;
  return std::nullopt;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Benchmark name (without the repetition suffix) to its target ratio.
  std::map<std::string, double> targets;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
        rows_.push_back({run.run_name.function_name, run.counters.at("ns_per_frame").value,
                         run.counters.at("baseline_ns").value, run.counters.at("ratio").value});
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-26s %14s %14s %8s\n", "operation", "ns per frame", "baseline ns", "ratio");
    for (const Row& row : rows_) {
      std::printf("%-26s %14.0f %14.0f %7.2fx\n", row.name.c_str(), row.product, row.baseline, row.ratio);
    }
    std::printf("\ntargets (ratio to the bare cipher, medians of 5 repetitions):\n");
    int met = 0;
    int checked = 0;
    for (const Row& row : rows_) {
      const std::string name = row.name.substr(0, row.name.find("/repeats"));
      const auto limit = targets.find(name);
      if (limit == targets.end()) continue;
      const bool pass = row.ratio <= limit->second;
      met += pass ? 1 : 0;
      ++checked;
      std::printf("  %-26s %5.2fx <= %.1fx %s\n", name.c_str(), row.ratio, limit->second, pass ? "PASS" : "FAIL");
    }
    std::printf("  %d of %d targets met\n", met, checked);
  }

 private:
  struct Row {
    std::string name;
    double product;
    double baseline;
    double ratio;
  };
  std::vector<Row> rows_;
};

template <class Function>
void register_benchmark(const std::string& name, Function function, const BenchFrame& frame) {
  benchmark::RegisterBenchmark(name.c_str(), function, frame)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  for (const auto& frames : {bench_frames(), av1_bench_frames()}) {
    for (const BenchFrame& frame : frames) {
      for (const char* operation : {"encrypt/", "decrypt/"}) {
        const std::string name = operation + frame.name;
        register_benchmark(name, operation[0] == 'e' ? BM_Encrypt : BM_Decrypt, frame);
        if (const auto limit = target_of(frame)) reporter.targets[name] = *limit;
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
