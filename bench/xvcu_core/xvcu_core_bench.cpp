// vcu-core benchmark, side by side with the outside references:
//   splitting (and rewriting to 4-byte lengths) real 1080p access units from
//   x264 and x265, and the splitter's start-code scan alone (the shared
//   zero-pair scan, and the memchr scan it replaced), against memcpy of the
//   same bytes;
//   the host-frame copy of a 1080p NV12 frame into the stack's layout against
//   av_image_copy_plane of both planes.
// The access units are encoded at start by ffmpeg (libx264, libx265).
// Run: build/<dir>/bench/xvcu_core_bench   (prints the ratios at the end)
extern "C" {
#include <libavutil/imgutils.h>
}
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bytescan/zero_pairs.h"
#include "ratio_reporter.h"
#include "reference_scans.h"
#include "xvcu_core_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Access units of a stream with 4-byte start codes, as the card's encoder writes them.
std::vector<bytes> encode_units(bool hevc) {
  // mkdtemp fills in the X's in place, so this must be a writable array. The name it leaves here
  // is the one rmdir takes below.
  char dir[] = "/tmp/xvcu-bench-XXXXXX";
  std::string path = std::string(mkdtemp(dir)) + (hevc ? "/u.hevc" : "/u.h264");
  // Twelve frames per codec. aud=1 puts an access unit delimiter before each picture, which the
  // loop below needs to tell units apart, and slices=4 gives every picture several NAL units for
  // the splitters to find.
  std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                                "-frames:v 12 -pix_fmt yuv420p -c:v ") +
                    (hevc ? "libx265 -x265-params log-level=error:aud=1:slices=4 -f hevc "
                          : "libx264 -x264-params aud=1:slices=4 -f h264 ") +
                    "-y " + path;
  // An empty list tells main that encoding failed, and it stops before running a benchmark.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream is in memory by now. The file has to go first, because rmdir removes only an empty
  // directory.
  std::remove(path.c_str());
  rmdir(dir);
  std::vector<bytes> units;
  // NAL unit type of an access unit delimiter: 35 in H.265, 9 in H.264.
  const uint32_t aud = hevc ? 35 : 9;
  // Looks for 00 00 01, which also matches the last three bytes of a 4-byte start code. Each pass
  // through the first branch takes one NAL unit, from start up to stop.
  for (size_t i = 0; i + 3 < data.size();) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      size_t start = i + 3;
      size_t end = start;
      while (end + 3 <= data.size() && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) ++end;
      // Without a further start code the inner loop halts two bytes short of the end, so the last
      // NAL unit is extended to the end of the data.
      if (end + 3 > data.size()) end = data.size();
      // When the next start code is 00 00 00 01, end points at its second zero, and the first one
      // would count as payload. Dropping trailing zeros removes it; the last NAL unit has no start
      // code after it and is kept whole.
      size_t stop = end;
      while (stop > start && data[stop - 1] == 0 && end != data.size()) --stop;
      // The type is in the first header byte: bits 1 to 6 for H.265 (0x46 gives 35), the low five
      // bits for H.264 (0x09 gives 9).
      uint32_t type = hevc ? (data[start] >> 1) & 0x3F : data[start] & 0x1F;
      // A delimiter opens a new unit. The empty check gives a stream that begins with some other
      // NAL unit a place to put it.
      if (type == aud || units.empty()) units.emplace_back();
      // Written with four bytes whatever the source had, so that a 4-byte length can later replace
      // it without moving the payload.
      units.back().insert(units.back().end(), {0, 0, 0, 1});
      units.back().insert(units.back().end(), data.begin() + static_cast<std::ptrdiff_t>(start),
                          data.begin() + static_cast<std::ptrdiff_t>(stop));
      i = end;
    } else {
      ++i;
    }
  }
  return units;
}

// Both streams are encoded on the first call, whichever codec is asked for. main makes that call
// before the benchmarks run, so no encoding falls into a timed loop.
const std::vector<bytes>& units(bool hevc) {
  static std::vector<bytes> h264 = encode_units(false);
  static std::vector<bytes> h265 = encode_units(true);
  return hevc ? h265 : h264;
}

size_t total_bytes(const std::vector<bytes>& all) {
  size_t n = 0;
  for (auto& u : all) n += u.size();
  return n;
}

// Argument 0 selects H.264 and 1 selects H.265, as in the other benchmarks over access units. The
// last argument of the splitter, false here, leaves the start codes as they are.
void BM_Split(benchmark::State& state) {
  const bool hevc = state.range(0);
  const auto& all = units(hevc);
  std::vector<bytes> work = all;
  H26xUtilsFrameNALUnits result;
  for (auto _ : state) {
    for (auto& u : work) {
      (hevc ? h265_frame_to_nals : h264_frame_to_nals)(u.data(), static_cast<uint32_t>(u.size()), result, false);
      benchmark::DoNotOptimize(result.totalSize);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(all)));
}

// Each round puts back the start codes that the rewrite of the round before
// replaced (4 bytes per unit, from the first split's list), then rewrites them.
// The job is the splitter's alone: the whole-unit memcpy that once did the
// putting back doubled the bytes touched and was timed with it.
void BM_SplitRewrite(benchmark::State& state) {
  const bool hevc = state.range(0);
  const auto& all = units(hevc);
  std::vector<bytes> work = all;
  H26xUtilsFrameNALUnits result;
  std::vector<std::vector<size_t>> codes(work.size());
  for (size_t i = 0; i < work.size(); ++i)
    for (const bytescan::StartCode& c : scan_reference::walkSplitter(all[i].data(), all[i].size(), scan_reference::startCode))
      codes[i].push_back(c.pos);
  static constexpr uint8_t kCode[4] = {0, 0, 0, 1};
  for (auto _ : state) {
    for (size_t i = 0; i < work.size(); ++i) {
      for (size_t at : codes[i]) std::memcpy(work[i].data() + at, kCode, 4);
      (hevc ? h265_frame_to_nals : h264_frame_to_nals)(work[i].data(), static_cast<uint32_t>(work[i].size()), result,
                                                        true);
      benchmark::DoNotOptimize(work[i].data());
      benchmark::ClobberMemory();
    }
  }
  if (work != all) {
    // The last round's output read back: lengths where the codes were.
    for (size_t i = 0; i < work.size(); ++i)
      for (size_t at : codes[i]) std::memcpy(work[i].data() + at, kCode, 4);
    if (work != all) state.SkipWithError("the rewrite changed more than the start codes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(all)));
}

// The same with the whole-unit memcpy putting the codes back, as measured before.
void BM_SplitRewriteCopyBack(benchmark::State& state) {
  const bool hevc = state.range(0);
  const auto& all = units(hevc);
  std::vector<bytes> work = all;
  H26xUtilsFrameNALUnits result;
  for (auto _ : state) {
    for (size_t i = 0; i < work.size(); ++i) {
      std::memcpy(work[i].data(), all[i].data(), all[i].size());
      (hevc ? h265_frame_to_nals : h264_frame_to_nals)(work[i].data(), static_cast<uint32_t>(work[i].size()), result,
                                                        true);
      benchmark::DoNotOptimize(work[i].data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(all)));
}

// The splitter's walk over every start code of each unit, listing nothing.
template <typename Find>
void split_scan(benchmark::State& state, Find find) {
  const bool hevc = state.range(0);
  const auto& all = units(hevc);
  for (auto _ : state) {
    size_t codes = 0;
    for (const auto& u : all) {
      const size_t len = u.size();
      for (size_t pos = 0; pos + 3 < len;) {
        const bytescan::StartCode code = find(u.data(), len, pos);
        if (code.size == 0) break;
        ++codes;
        // Steps over the code and the first byte of its NAL unit. findStartCode reports only codes
        // with a byte after them, so pos ends up at len at most: a 4-byte code at 0 moves it to 5.
        pos = code.pos + code.size + 1;
      }
    }
    // Uses the count, so the compiler can't drop the scan as dead work.
    benchmark::DoNotOptimize(codes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(all)));
}

void BM_SplitScan(benchmark::State& state) { split_scan(state, bytescan::findStartCode); }
void BM_SplitScanMemchr(benchmark::State& state) { split_scan(state, scan_reference::startCode); }

void BM_Memcpy(benchmark::State& state) {
  const bool hevc = state.range(0);
  const auto& all = units(hevc);
  std::vector<bytes> work = all;
  for (auto _ : state) {
    for (size_t i = 0; i < work.size(); ++i) {
      std::memcpy(work[i].data(), all[i].data(), all[i].size());
      benchmark::DoNotOptimize(work[i].data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(all)));
}

// A tightly packed 1080p picture: 1080 luma rows and 540 rows of interleaved chroma, each 1920
// bytes. frame points into the two vectors of the same object, so a copy of this struct would
// still refer to the original's planes.
struct nv12_source {
  nv12_source() : luma(1920 * 1080, 0x40), chroma(1920 * 540, 0x80) {
    frame.info = {1920, 1080, 8, yuv_nv12, {30, 1}};
    frame.linesize[0] = frame.linesize[1] = 1920;
    frame.data[0] = luma.data();
    frame.data[1] = chroma.data();
  }
  bytes luma, chroma;
  xvcu_video_buffer frame{};
};

void BM_HostFrameCopy(benchmark::State& state) {
  nv12_source src;
  for (auto _ : state) {
    auto copy = cpp_xvcu_video_buffer::create_xvcu_video_buffer(&src.frame);
    benchmark::DoNotOptimize(copy->data[0]);
  }
  // 1620 is 1080 luma rows plus 540 chroma rows, so a frame counts as 3110400 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1920 * 1620));
}

void BM_AvImageCopyPlane(benchmark::State& state) {
  nv12_source src;
  // The same destination layout, allocated once per frame as the core does.
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> luma(new uint8_t[2048 * 1088]);
    std::unique_ptr<uint8_t[]> chroma(new uint8_t[2048 * 544]);
    // Each row copies 1920 bytes and then advances 2048 in the destination, leaving 128 bytes of
    // padding unwritten.
    av_image_copy_plane(luma.get(), 2048, src.luma.data(), 1920, 1920, 1080);
    av_image_copy_plane(chroma.get(), 2048, src.chroma.data(), 1920, 1920, 540);
    benchmark::DoNotOptimize(luma.get());
    benchmark::DoNotOptimize(chroma.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1920 * 1620));
}

BENCHMARK(BM_Split)->Arg(0)->Arg(1);
BENCHMARK(BM_SplitRewrite)->Arg(0)->Arg(1);
BENCHMARK(BM_SplitRewriteCopyBack)->Arg(0)->Arg(1);
BENCHMARK(BM_SplitScan)->Arg(0)->Arg(1);
BENCHMARK(BM_SplitScanMemchr)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_HostFrameCopy);
BENCHMARK(BM_AvImageCopyPlane);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (units(false).empty() || units(true).empty()) {
    std::cerr << "could not encode the 1080p access units with ffmpeg\n";
    return 1;
  }
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (const auto r = reporter.ratio(a, b)) std::printf("%-28s / %-28s = %6.2f\n", a.c_str(), b.c_str(), *r);
  };
  std::printf("\nratios (time, lower is faster):\n");
  for (const char* codec : {"0", "1"}) {
    ratio(std::string("BM_Split/") + codec, std::string("BM_Memcpy/") + codec);
    ratio(std::string("BM_SplitRewrite/") + codec, std::string("BM_Memcpy/") + codec);
    ratio(std::string("BM_SplitRewriteCopyBack/") + codec, std::string("BM_Memcpy/") + codec);
    ratio(std::string("BM_SplitScan/") + codec, std::string("BM_Memcpy/") + codec);
    ratio(std::string("BM_SplitScanMemchr/") + codec, std::string("BM_Memcpy/") + codec);
  }
  ratio("BM_HostFrameCopy", "BM_AvImageCopyPlane");
  benchmark::Shutdown();
  return 0;
}
