// The splitter's output against the reference scan on hostile buffers, and
// both users' scans and outputs on real access units made at test time by
// x264 and x265 (through ffmpeg: a 640x360 test pattern, 4 slices per
// picture, access unit delimiters, parameter sets repeated).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "VideoEncoderProcessFrames.h"
#include "bytescan/zero_pairs.h"
#include "hostile_buffers.h"
#include "reference_scans.h"
#include "xvcu_core_util.h"

namespace {

using namespace scan_test;

// The splitter lists a unit after every code the reference scan meets, each
// running to the next code (the last to the end); with the rewrite, lengths
// replace the codes when all of them are 4 bytes long, else nothing changes.
void expectSplitFollowsTheReference(const bytes& unit, bool hevc, bool rewrite) {
  Exact work(unit);
  const uint32_t len = static_cast<uint32_t>(unit.size());
  H26xUtilsFrameNALUnits units;
  const bool ok = (hevc ? h265_frame_to_nals : h264_frame_to_nals)(work.data(), len, units, rewrite);
  const auto codes = scan_reference::walkSplitter(unit.data(), unit.size(), scan_reference::startCode);
  ASSERT_EQ(units.nalUnits.size(), codes.size());
  bytes want = unit;
  bool allFour = true;
  uint64_t total = 0;
  for (size_t k = 0; k < codes.size(); ++k) {
    const size_t start = codes[k].pos + codes[k].size;
    const size_t end = k + 1 < codes.size() ? codes[k + 1].pos : unit.size();
    ASSERT_EQ(units.nalUnits[k].buffer, work.data() + start) << "unit " << k;
    ASSERT_EQ(units.nalUnits[k].len, end - start) << "unit " << k;
    total += end - start;
    allFour = allFour && codes[k].size == 4;
    const uint32_t n = static_cast<uint32_t>(end - start);
    if (codes[k].size == 4) {
      want[start - 4] = uint8_t(n >> 24), want[start - 3] = uint8_t(n >> 16);
      want[start - 2] = uint8_t(n >> 8), want[start - 1] = uint8_t(n);
    }
  }
  EXPECT_EQ(units.totalSize, total);
  const bool rewritten = rewrite && allFour && !codes.empty();
  EXPECT_EQ(ok, !rewrite || allFour);
  EXPECT_EQ(bytes(work.data(), work.data() + work.size()), rewritten ? want : unit);
}

TEST(SplitterScan, HostileBuffersSplitAsTheReferenceScanSays) {
  for (const Named& b : hostileBuffers()) {
    for (bool hevc : {false, true}) {
      for (bool rewrite : {false, true}) {
        SCOPED_TRACE(b.name + (hevc ? ", H.265" : ", H.264") + (rewrite ? ", rewritten" : ""));
        expectSplitFollowsTheReference(b.data, hevc, rewrite);
        if (HasFatalFailure()) return;
      }
    }
  }
}

bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream, made once per build tree.
bytes stream(bool hevc) {
  std::filesystem::create_directories(BYTESCAN_FIXTURE_DIR);
  const std::string path = std::string(BYTESCAN_FIXTURE_DIR) + (hevc ? "/units.hevc" : "/units.h264");
  if (!std::filesystem::exists(path)) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const std::string cmd =
        std::string("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=640x360:rate=25 "
                    "-frames:v 12 -pix_fmt yuv420p -c:v ") +
        (hevc ? "libx265 -x265-params log-level=error:aud=1:slices=4:repeat-headers=1 -f hevc "
              : "libx264 -x264-params aud=1:slices=4 -f h264 ") +
        "-y " + tmp;
    if (std::system(cmd.c_str()) != 0) return {};
    std::filesystem::rename(tmp, path);
  }
  return readFile(path);
}

// The stream cut before each delimiter, with the delimiter's own code.
std::vector<bytes> accessUnits(const bytes& s, bool hevc) {
  const auto codes = scan_reference::walkSplitter(s.data(), s.size(), scan_reference::startCode);
  std::vector<size_t> cuts;
  for (const bytescan::StartCode& c : codes) {
    const uint8_t header = s[c.pos + c.size];
    const uint32_t type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
    // A zero before a 3-byte code belongs to the unit that starts there.
    if (type == (hevc ? 35u : 9u)) cuts.push_back(c.pos);
  }
  std::vector<bytes> units;
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(cuts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

TEST(RealUnits, BothScansAndBothOutputsEqualTheReference) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "x265" : "x264");
    const bytes s = stream(hevc);
    ASSERT_GT(s.size(), 10000u) << "could not encode the stream with ffmpeg";
    const std::vector<bytes> units = accessUnits(s, hevc);
    ASSERT_GE(units.size(), 12u);
    std::vector<bytes> all = units;
    all.push_back(s);
    size_t threeByte = 0, fourByte = 0;
    for (size_t k = 0; k < all.size(); ++k) {
      SCOPED_TRACE(k < units.size() ? "access unit " + std::to_string(k) : std::string("whole stream"));
      const bytes& u = all[k];
      Exact e(u);
      EXPECT_EQ(scan_reference::walkPackager(e.data(), e.size(), bytescan::findFourByteStartCode),
                scan_reference::walkPackager(e.data(), e.size(), scan_reference::fourByteStartCode));
      const auto codes = scan_reference::walkSplitter(e.data(), e.size(), bytescan::findStartCode);
      EXPECT_TRUE(codes == scan_reference::walkSplitter(e.data(), e.size(), scan_reference::startCode));
      for (const auto& c : codes) (c.size == 3 ? threeByte : fourByte)++;

      VideoEncoderProcessFrames packager;
      PluginVideoEncoderOutput out{};
      out.capacity = 1;
      packager.processFrame(e.data(), static_cast<uint32_t>(e.size()), hevc ? 12 : 7, 0, 0, 2, &out);
      ASSERT_EQ(out.count, 1u);
      EXPECT_EQ(bytes(out.frames[0].data, out.frames[0].data + out.frames[0].size),
                scan_reference::packaged(u.data(), u.size()));
      std::free(out.frames[0].data);
      for (bool rewrite : {false, true}) expectSplitFollowsTheReference(u, hevc, rewrite);
    }
    // The streams hold both kinds of code, so both are compared.
    EXPECT_GT(threeByte, 0u);
    EXPECT_GT(fourByte, 0u);
  }
}

}  // namespace
