// Road "quicksync": decodes an H.264 MP4 through the Quick Sync decoder
// plug-in (decoder family), loaded by path, as the host does: the AVC record
// from the container, each access unit with its timecode and frame type,
// decode calls until the plug-in asks for more, every frame read out as
// YV12, a flush at the end. Writes the frames as a .y4m file.
#ifdef QARVO_ROAD_QUICKSYNC

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "qarvo/host/plugin_library.h"
#include "qarvo/host/road.h"
#include "qarvo/host/y4m.h"
#include "qarvo/plugin_video_decoder_quicksync.h"

namespace {

using qarvo::host::PluginLibrary;

// Binds the plug-in's exports to typed pointers. They point into the library that lib keeps
// loaded, so they may be called just as long as this object lives, and handles made through create
// must be destroyed before it goes.
struct Decoder {
  explicit Decoder(const std::string& path) : lib(path) {
    create = lib.require<qarvoVideoDecoder_create_t>("qarvoVideoDecoder_create");
    destroy = lib.require<qarvoVideoDecoder_destroy_t>("qarvoVideoDecoder_destroy");
    getVersion = lib.require<qarvoVideoDecoder_getVersion_t>("qarvoVideoDecoder_getVersion");
    setParameterValueLong = lib.require<qarvoVideoDecoder_setParameterValueLong_t>("qarvoVideoDecoder_setParameterValueLong");
    initialize = lib.require<qarvoVideoDecoder_initialize_t>("qarvoVideoDecoder_initialize");
    decodeCodecConfig = lib.require<qarvoVideoDecoder_decodeCodecConfig_t>("qarvoVideoDecoder_decodeCodecConfig");
    addFrame = lib.require<qarvoVideoDecoder_addFrame_t>("qarvoVideoDecoder_addFrame");
    decode2 = lib.require<qarvoVideoDecoder_decode2_t>("qarvoVideoDecoder_decode2");
    getDecodedFrameSize = lib.require<qarvoVideoDecoder_getDecodedFrameSize_t>("qarvoVideoDecoder_getDecodedFrameSize");
    getDecodedFrame = lib.require<qarvoVideoDecoder_getDecodedFrame_t>("qarvoVideoDecoder_getDecodedFrame");
    getFrameRate = lib.require<qarvoVideoDecoder_getFrameRate_t>("qarvoVideoDecoder_getFrameRate");
  }
  // Declared ahead of the pointers, so it is open before the constructor body looks up the first
  // name.
  PluginLibrary lib;
  qarvoVideoDecoder_create_t create;
  qarvoVideoDecoder_destroy_t destroy;
  qarvoVideoDecoder_getVersion_t getVersion;
  qarvoVideoDecoder_setParameterValueLong_t setParameterValueLong;
  qarvoVideoDecoder_initialize_t initialize;
  qarvoVideoDecoder_decodeCodecConfig_t decodeCodecConfig;
  qarvoVideoDecoder_addFrame_t addFrame;
  qarvoVideoDecoder_decode2_t decode2;
  qarvoVideoDecoder_getDecodedFrameSize_t getDecodedFrameSize;
  qarvoVideoDecoder_getDecodedFrame_t getDecodedFrame;
  qarvoVideoDecoder_getFrameRate_t getFrameRate;
};

// The frame type of a length-prefixed access unit: key for an IDR or I
// slice, B or P from the first slice's slice_type.
uint32_t frameTypeOf(const uint8_t* p, size_t n, int lengthSize) {
  // The strict comparison asks for at least one byte after the length prefix, so nal[0] exists
  // once the length has been checked.
  for (size_t i = 0; i + size_t(lengthSize) < n;) {
    size_t len = 0;
    // The prefix is big-endian: with four bytes, 00 00 01 2C gives 0 * 256 + 1, then 1 * 256 + 44
    // = 300.
    for (int k = 0; k < lengthSize; ++k) len = (len << 8) | p[i + size_t(k)];
    const uint8_t* nal = p + i + size_t(lengthSize);
    // An empty unit or one running past the buffer ends the scan, and the result is then None
    // rather than a guess.
    if (len == 0 || i + size_t(lengthSize) + len > n) break;
    // The low five bits of the header byte are the H.264 unit type: 0x65 gives 5, an IDR slice,
    // and 0x41 gives 1, a non-IDR slice.
    const int type = nal[0] & 0x1F;
    if (type == 5) return PluginVideoFrameType_Key;
    if (type == 1) {
      // Bit 8 is the first one after the one-byte unit header.
      size_t bit = 8;
      // Reads one unsigned Exp-Golomb code and leaves bit just behind it. For the bits 00110 it
      // counts two zeros, skips the 1, reads 10 as 2 and returns (1 << 2) - 1 + 2 = 5. The limit
      // of 31 zeros keeps the shift inside 32 bits, and the length tests stop reads at the end of
      // the unit.
      auto ue = [&]() {
        int zeros = 0;
        while (bit < len * 8 && !((nal[bit / 8] >> (7 - bit % 8)) & 1) && zeros < 31) ++zeros, ++bit;
        ++bit;
        uint32_t v = 0;
        for (int z = 0; z < zeros && bit < len * 8; ++z, ++bit) v = (v << 1) | ((nal[bit / 8] >> (7 - bit % 8)) & 1);
        return (1u << zeros) - 1 + v;
      };
      // first_mb_in_slice comes first and is read just to move past it.
      ue();
      const uint32_t st = ue() % 5;
      return st == 1 ? PluginVideoFrameType_B : st == 2 ? PluginVideoFrameType_Key : PluginVideoFrameType_P;
    }
    // Other units, such as parameter sets or SEI, are stepped over until a slice turns up.
    i += size_t(lengthSize) + len;
  }
  return PluginVideoFrameType_None;
}

const char* typeName(uint32_t t) {
  switch (t) {
    case PluginVideoFrameType_Key: return "key";
    case PluginVideoFrameType_P: return "P";
    case PluginVideoFrameType_B: return "B";
    default: return "none";
  }
}

// Returns 2 for wrong arguments, 1 for a failure or a frame count that doesn't match the input,
// and 0 when each access unit gave one frame.
int run(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && args[3] != "--deinterlace")) {
    std::fprintf(stderr, "usage: qarvo-host quicksync <plug-in> <in.mp4> <out.y4m> [--deinterlace]\n");
    return 2;
  }
  const bool deinterlace = args.size() == 4;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, args[1].c_str(), nullptr, nullptr) != 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
    std::fprintf(stderr, "quicksync: cannot read %s\n", args[1].c_str());
    return 1;
  }
  const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // Asking for at least 7 bytes of extradata also makes the read of record[4] below valid.
  if (si < 0 || fmt->streams[si]->codecpar->codec_id != AV_CODEC_ID_H264 || fmt->streams[si]->codecpar->extradata_size < 7) {
    std::fprintf(stderr, "quicksync: %s has no H.264 stream with an AVC record\n", args[1].c_str());
    avformat_close_input(&fmt);
    return 1;
  }
  const AVStream* st = fmt->streams[si];
  // Points into memory owned by fmt, so fmt has to stay open until decodeCodecConfig has had the
  // record.
  const uint8_t* record = st->codecpar->extradata;
  const uint32_t recordLen = uint32_t(st->codecpar->extradata_size);
  // The low two bits of this byte hold the prefix length minus one: 0xFF gives 3 + 1 = 4 bytes.
  const int lengthSize = (record[4] & 3) + 1;
  const int width = st->codecpar->width, height = st->codecpar->height;

  Decoder d(args[0]);
  char version[64] = {};
  uint32_t major = 0, minor = 0;
  const int32_t vr = d.getVersion(version, sizeof(version), &major, &minor);
  std::printf("quicksync: getVersion %d: %s\n", vr, version);
  PluginVideoHandle h = nullptr;
  int32_t rc = d.create(&h);
  if (rc != 0 || !h) {
    std::fprintf(stderr, "quicksync: create returned %d\n", rc);
    // A handle may have been filled in although create reported an error, and it is released too.
    if (h) d.destroy(h);
    avformat_close_input(&fmt);
    return 1;
  }
  d.setParameterValueLong(h, QuickSyncDecoderParameterId_Deinterlace, deinterlace ? 1 : 0);
  // The short circuit hands over the record just when initialize returned 0, and rc keeps the code
  // of whichever call failed.
  if ((rc = d.initialize(h)) != 0 || (rc = d.decodeCodecConfig(h, record, 0, recordLen)) != 0) {
    std::fprintf(stderr, "quicksync: initialize/decodeCodecConfig returned %d\n", rc);
    d.destroy(h);
    avformat_close_input(&fmt);
    return 1;
  }
  // A zero numerator means the container gave no average rate; 25/1 then goes into the output
  // header.
  const AVRational fps = st->avg_frame_rate.num ? st->avg_frame_rate : AVRational{25, 1};
  qarvo::host::Y4mWriter out(args[2], width, height, fps.num, fps.den);
  // YV12 takes one and a half bytes per pixel, so 1920x1080 needs 3110400 bytes. The one buffer is
  // reused for each frame.
  std::vector<uint8_t> frame(size_t(width) * height * 3 / 2);
  uint32_t in = 0, outCount = 0;
  // Drains the decoder: it keeps reading frames until the size query leaves the width negative.
  // Both the feeding loop and the flush call it after each decode2.
  auto readFrames = [&] {
    for (;;) {
      // Preset to -1, so a query that writes no size is seen as no frame waiting.
      int32_t fw = -1, fh = -1, dw = -1, dh = -1;
      d.getDecodedFrameSize(h, &fw, &fh, &dw, &dh);
      if (fw < 0) return;
      uint32_t ioW = uint32_t(width), ioH = uint32_t(height), type = 0;
      int64_t flags = 0, tc = 0;
      d.getDecodedFrame(h, frame.data(), uint32_t(width), &ioW, &ioH, &type, &flags, &tc);
      const uint8_t* y = frame.data();
      // V lies before U in YV12. At 640x360 V starts at 230400 and U at 288000; writeFrame takes
      // Cb first, hence u before v in the call.
      const uint8_t* v = y + size_t(width) * height;
      const uint8_t* u = v + size_t(width) * height / 4;
      out.writeFrame(y, width, u, v, width / 2);
      if (outCount < 8)
        std::printf("quicksync: frame %u: type %s, timecode %" PRId64 " ms, flags %" PRId64 ", %ux%u\n", outCount,
                    typeName(type), tc, flags, ioW, ioH);
      ++outCount;
    }
  };
  AVPacket* pkt = av_packet_alloc();
  std::vector<std::vector<uint8_t>> held;  // the host keeps each unit until it is decoded
  while (av_read_frame(fmt, pkt) == 0) {
    if (pkt->stream_index == si) {
      // Copied because av_packet_unref below gives up the packet's own data.
      held.emplace_back(pkt->data, pkt->data + pkt->size);
      // Stream ticks become milliseconds: 512 ticks of 1/12800 s give 40.
      const int64_t ms = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000});
      // The container's key flag decides first; the slice header is parsed just for units without
      // it.
      const uint32_t type = (pkt->flags & AV_PKT_FLAG_KEY) ? uint32_t(PluginVideoFrameType_Key)
                                                            : frameTypeOf(pkt->data, size_t(pkt->size), lengthSize);
      if (d.addFrame(h, held.back().data(), 0, uint32_t(held.back().size()), ms, type) != 0)
        std::fprintf(stderr, "ERROR: quicksync: addFrame refused unit %u\n", in);
      ++in;
      // Ends when bit 0x01 comes back; the limit of 64 stops a plug-in that doesn't set it from
      // holding the loop forever.
      for (int guard = 0; guard < 64; ++guard) {
        uint32_t flags = 0;
        d.decode2(h, &flags, false);
        readFrames();
        if (flags & 0x01) break;
      }
      // Keeps the latest eight units. Growing or shifting the outer vector moves the inner vectors
      // but not their bytes, so a pointer given to addFrame holds until its own unit is erased
      // here.
      if (held.size() > 8) held.erase(held.begin());
    }
    av_packet_unref(pkt);
  }
  // The flush ends when a pass both yields no frame and sets bit 0x01; either sign alone is not
  // enough, since frames may still follow.
  for (int guard = 0; guard < 256; ++guard) {
    uint32_t flags = 0;
    const uint32_t before = outCount;
    d.decode2(h, &flags, true);
    readFrames();
    if (outCount == before && (flags & 0x01)) break;
  }
  // Asked before destroy, as the call needs the live handle.
  const double rate = d.getFrameRate(h);
  d.destroy(h);
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  std::printf("quicksync: %u access units in, %u frames out (%dx%d at %.3f fps, deinterlacing %s), written to %s\n",
              in, outCount, width, height, rate, deinterlace ? "on" : "off", args[2].c_str());
  return in == outCount ? 0 : 1;
}

// Being a namespace-scope object, it registers the road through its constructor, with no call from
// main. The values are the name matched against the command line, the usage text and the function
// to run.
qarvo::host::RoadRegistration reg{{"quicksync", "<plug-in> <in.mp4> <out.y4m> [--deinterlace]", run}};

}  // namespace

#endif
