// Shared pieces of the Quick Sync tests: an Xvfb the test binary starts and
// stops itself, the stand-ins' control functions, H.264 clips made with x264
// (through libavcodec) at test time, libavcodec's own decode of them, and a
// small host that drives the plug-in through its exports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "qarvo/host/plugin_library.h"
#include "qarvo/plugin_video_decoder_quicksync.h"

namespace qsvtest {

// ---- services ----

// Starts Xvfb on a free display (-displayfd) and sets DISPLAY; stops it by
// its pid. One per test binary (a gtest Environment).
void startXvfb();
void stopXvfb();
std::string xvfbDisplay();

// The environment each test binary registers: INTEL_MEDIA_RUNTIME unset (the
// dispatcher must not fall back to an installed runtime) and an Xvfb.
void registerXvfbEnvironment();

struct MfxSim {
  void (*fail)(const char*, uint32_t, int64_t, int);
  void (*script)(const char*, const int32_t*, uint32_t);
  void (*clear_failures)();
  void (*reset)();
  uint64_t (*count)(const char*);
  size_t (*journal_text)(char*, size_t);
  uint64_t (*misuse_count)();
  size_t (*last_misuse)(char*, size_t);
  void (*set_implementation)(int32_t);
  void (*set_version)(uint16_t, uint16_t);
  void (*set_consume_one_frame)(int);
  void (*set_vpp_bob)(int);
  uint32_t (*live_sessions)();
  uint32_t (*pending_syncpoints)();
  std::string journal() const;
  std::string lastMisuse() const;
};
struct VaSim {
  void (*fail)(const char*, uint32_t, int64_t, int);
  void (*reset)();
  uint64_t (*count)(const char*);
  uint64_t (*misuse_count)();
  uint32_t (*live_contexts)();
};
// The stand-ins the dispatcher and libva load, opened RTLD_LOCAL by the same
// file names so the test reaches the same instances.
MfxSim& mfx();
VaSim& va();
// Both stand-ins back to defaults.
void resetStandIns();

// Ends the test binary with a message when the scope it guards has not
// left within the given seconds: a call that never returns fails the test
// there instead of at the test runner's time-out.
class Watchdog {
 public:
  Watchdog(const std::string& what, int seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// ---- clips ----

struct ClipSpec {
  const char* name;
  int width = 320, height = 240, frames = 24, fps = 25;
  int bframes = 0;
  bool aud = false;
  bool inBandHeaders = true;   // SPS/PPS before every key frame (else only in the record)
  int sarNum = 0, sarDen = 0;
  int interlaced = 0;          // 0 progressive, 1 top field first, 2 bottom field first
  int sliceMaxSize = 0;        // bytes, 0 = no limit
  int nalLengthSize = 4;       // length prefix of the host's units, 1-4
  int gop = 12;
};

struct AccessUnit {
  std::vector<uint8_t> annexB;  // as x264 wrote it
  int64_t ptsMs = 0;
  uint32_t frameType = 0;       // PluginVideoFrameType
};

struct Clip {
  ClipSpec spec;
  std::vector<uint8_t> sps, pps;   // without start codes
  std::vector<AccessUnit> units;   // decode order
  std::vector<uint8_t> avcRecord(int nalLengthSize) const;
  // One unit re-wrapped with length prefixes of the given size; false when a
  // NAL unit is too long for it.
  bool lengthPrefixed(size_t i, int nalLengthSize, std::vector<uint8_t>* out) const;
};

// Encodes a moving test pattern; aborts the test on failure.
Clip makeClip(const ClipSpec& spec);

struct Yv12Frame {
  uint32_t width = 0, height = 0;  // luma size of the planes below
  std::vector<uint8_t> bytes;      // Y, then V, then U
  int64_t timecodeMs = 0;
  int64_t timecode90k = 0;
  uint32_t frameType = 0;
  int64_t flags = 0;
  uint32_t displayWidth = 0, displayHeight = 0;
  bool interlaced = false, topFieldFirst = false;  // reference decode only
};

// libavcodec's decode of the clip, frames in display order.
std::vector<Yv12Frame> referenceDecode(const Clip& clip);
// The line blend the deinterlacer applies, on a YV12 frame.
Yv12Frame lineBlend(const Yv12Frame& f);

// ---- the plug-in, driven as the host drives it ----

class Plugin {
 public:
  Plugin();
  qarvo::host::PluginLibrary lib;
  qarvoVideoDecoder_getVersion_t getVersion;
  qarvoVideoDecoder_create_t create;
  qarvoVideoDecoder_destroy_t destroy;
  qarvoVideoDecoder_initialize_t initialize;
  qarvoVideoDecoder_decodeCodecConfig_t decodeCodecConfig;
  qarvoVideoDecoder_addFrame_t addFrame;
  qarvoVideoDecoder_decode_t decode;
  qarvoVideoDecoder_decode2_t decode2;
  qarvoVideoDecoder_isFrameDone_t isFrameDone;
  qarvoVideoDecoder_getSize_t getFrameWidth, getFrameHeight, getDisplayWidth, getDisplayHeight;
  qarvoVideoDecoder_getFrameRate_t getFrameRate;
  qarvoVideoDecoder_getDecodedFrameSize_t getDecodedFrameSize;
  qarvoVideoDecoder_getDecodedFrameType_t getDecodedFrameType;
  qarvoVideoDecoder_getDecodedFrameTimecode_t getDecodedFrameTimecode;
  qarvoVideoDecoder_getDecodedFrameFrameFlags_t getDecodedFrameFrameFlags;
  qarvoVideoDecoder_getDecodedFrame_t getDecodedFrame;
  qarvoVideoDecoder_setDeinterlace_t setDeinterlace;
  qarvoVideoDecoder_getDeinterlace_t getDeinterlace;
  qarvoVideoDecoder_getParameterValueType_t getParameterValueType;
  qarvoVideoDecoder_setParameterValueLong_t setParameterValueLong;
  qarvoVideoDecoder_getParameterValueLong_t getParameterValueLong;
};
Plugin& plugin();

struct DecodeOptions {
  bool deinterlace = false;
  // Read frames out only after this many are waiting (0: at once).
  size_t readLag = 0;
  // Feed this many units before each round of decode calls.
  int unitsPerRound = 1;
  // One more decode call after the last unit, before the flush (the decoder
  // then has asked for data once more).
  bool decodeBeforeFlush = false;
};

struct DecodeResult {
  std::vector<Yv12Frame> frames;
  uint32_t unitsIn = 0;
  int32_t createStatus = 0, initStatus = 0, configStatus = 0;
};

// One instance: create, initialize, the clip's record, every unit, a flush,
// destroy. Frames are read at the clip's size.
DecodeResult decodeClip(const Clip& clip, const DecodeOptions& opt = {});

// Reads every waiting frame of an instance.
void readFrames(PluginVideoHandle h, uint32_t w, uint32_t height, std::vector<Yv12Frame>* out);
bool readOne(PluginVideoHandle h, uint32_t w, uint32_t height, Yv12Frame* f);

}  // namespace qsvtest
