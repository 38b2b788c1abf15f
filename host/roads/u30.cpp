// Road "u30": an H.264 MP4 (AVC configuration record and length-prefixed
// access units, demuxed by libavformat) decoded by the U30 decoder plug-in into
// "HN12" frames that stay on the card, scaled by the U30 scaler plug-in into a
// 1280x720 / 640x360 / 320x180-at-half-rate ladder, each rung read back
// through the card stand-in's control interface and written as a .y4m file.
// Both plug-ins are loaded by path, as the transcoder host loads them.
#ifdef QARVO_ROAD_U30

extern "C" {
#include <libavformat/avformat.h>
}

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "u30_plugins.h"
#include "qarvo/host/road.h"
#include "qarvo/host/y4m.h"
#include "qarvo/plugin_video_u30.h"
#include "u30sim/control.h"
#include "xvcu_core_util.h"

namespace {


// One access unit, still with its length prefixes. The bytes are an owned copy, so they outlive
// the demuxer that produced them.
struct Packet {
  std::vector<uint8_t> data;
  int64_t ptsMs;
  bool key;
};

// Everything the road needs from the input, held in memory. The rate of 30/1 stays when the
// container names none.
struct Source {
  int width = 0, height = 0, fpsNum = 30, fpsDen = 1;
  std::vector<uint8_t> record;
  std::vector<Packet> packets;
};

// Reads the whole file into src, then closes the container. Gives false if the file can't be
// opened, if its best video stream is not H.264, or if the stream has no configuration record; src
// may be partly filled by then.
bool demux(const std::string& path, Source& src) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  avformat_find_stream_info(fmt, nullptr);
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0 || fmt->streams[index]->codecpar->codec_id != AV_CODEC_ID_H264) {
    avformat_close_input(&fmt);
    return false;
  }
  const AVStream* st = fmt->streams[index];
  src.width = st->codecpar->width;
  src.height = st->codecpar->height;
  // Both parts must be positive, which also keeps the later division by fpsDen away from zero.
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
    src.fpsNum = st->avg_frame_rate.num;
    src.fpsDen = st->avg_frame_rate.den;
  }
  // Copied because closing the input frees the extradata. An absent record gives an empty range,
  // which the final return reports as failure.
  src.record.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      // Units are kept in the order the demuxer delivers them, with the presentation time in
      // milliseconds: 3003 ticks of 1/90000 s become 33.
      src.packets.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                             av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000}),
                             (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return !src.record.empty();
}

// The frame type of an access unit for the host's addFrame: 1 for a key
// unit, else from the slice_type of its first slice (3 for B, 2 otherwise).
uint32_t frameType(const Packet& pk, unsigned lengthSize) {
  if (pk.key) return 1;
  const std::vector<uint8_t>& d = pk.data;
  // Walks the length-prefixed units. The condition ensures that the prefix itself can be read.
  for (size_t pos = 0; pos + lengthSize <= d.size();) {
    size_t n = 0;
    for (unsigned k = 0; k < lengthSize; ++k) n = (n << 8) | d[pos + k];
    pos += lengthSize;
    // Comparing with the bytes left, not adding n to pos, avoids overflow for a huge length; pos
    // can't exceed the size here.
    if (n == 0 || n > d.size() - pos) break;
    const uint32_t type = d[pos] & 0x1F;
    // Types 1 and 5 are slices. The first one found decides the result for the whole unit.
    if (type == 1 || type == 5) {
      // first_mb_in_slice and slice_type, two Exp-Golomb codes after the header.
      size_t bit = 8;
      // Past the end of the unit it returns 1, which ends a run of zeros in ue instead of reading
      // on into other data.
      auto readBit = [&]() -> uint32_t {
        const size_t byte = bit / 8;
        const uint32_t b = byte < n ? (d[pos + byte] >> (7 - bit % 8)) & 1 : 1;
        ++bit;
        return b;
      };
      // One unsigned Exp-Golomb code. The loop's last read consumes the marking 1, which is why v
      // starts at 1: for 00110 two zeros are counted, v goes 1, 3, 6, and 5 is returned.
      auto ue = [&]() {
        int zeros = 0;
        while (readBit() == 0 && zeros < 31) ++zeros;
        uint32_t v = 1;
        for (int k = 0; k < zeros; ++k) v = (v << 1) | readBit();
        return v - 1;
      };
      // first_mb_in_slice has no use here but must be consumed to reach slice_type.
      ue();
      return ue() % 5 == 1 ? 3 : 2;
    }
    pos += n;
  }
  // Reached when no slice was found or a length was broken.
  return 2;
}

// One rung of the ladder and where its frames go.
struct Rung {
  // Both sizes must be even, since the chroma planes are taken as exactly half of each.
  int width, height;
  // Halves the rate twice over: the one asked of the scaler and the one in the file's header. The
  // two have to agree or the file plays at the wrong speed.
  bool half;
  std::string path;
  std::unique_ptr<qarvo::host::Y4mWriter> out;
  uint64_t frames = 0;
  // Working planes for the split chroma, kept here so that their memory is reused from frame to
  // frame.
  std::vector<uint8_t> cb, cr;
};

// The frame record behind an "HN12" handle, through vcu-core's inline
// accessor (the host does not link vcu-core).
XmaFrame* frameOf(void* handle) {
  // The void pointer goes to the base type first and then down to the derived one, so that any
  // offset between the two is applied. Null passes through both casts unchanged.
  auto* object = static_cast<xvcu_xma_buffer_opaque*>(static_cast<xvcu_opaque_object*>(handle));
  return object ? object->get_object() : nullptr;
}

// The NV12 frame behind an "HN12" handle, read back through the card
// stand-in's buffer manager, written to the rung's file as 4:2:0 planes.
bool writeDeviceFrame(void* handle, Rung& r) {
  XmaFrame* frame = frameOf(handle);
  if (!frame || !frame->data[0].buffer) return false;
  size_t size = 0;
  uint32_t stride = 0, rows = 0;
  // stride and rows describe the buffer in memory, which can be larger than the picture.
  const uint8_t* host = u30sim_xvbm_buffer_host(frame->data[0].buffer, &size, &stride, &rows);
  if (!host) return false;
  // Chroma follows all the buffer's rows, not just the visible ones. With a stride of 1280 and 736
  // rows for a 720-line picture it starts at byte 942080, not 921600.
  const uint8_t* chroma = host + size_t{stride} * rows;
  const int cw = r.width / 2, ch = r.height / 2;
  r.cb.resize(static_cast<size_t>(cw) * ch);
  r.cr.resize(static_cast<size_t>(cw) * ch);
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      // NV12 stores Cb and Cr in turn: column 3 takes bytes 6 and 7 of the chroma row.
      r.cb[static_cast<size_t>(y) * cw + x] = chroma[size_t{stride} * y + 2 * x];
      r.cr[static_cast<size_t>(y) * cw + x] = chroma[size_t{stride} * y + 2 * x + 1];
    }
  // Luma is written straight from the buffer with its own stride, while the split planes are
  // packed, so their stride is cw.
  r.out->writeFrame(host, static_cast<int>(stride), r.cb.data(), r.cr.data(), cw);
  ++r.frames;
  return true;
}

// Returns 2 for wrong arguments, 1 for any failure and 0 when all checks at the end hold. After a
// setup error it skips the decoding but still tears down and prints the summary.
int run(const std::vector<std::string>& args) {
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: qarvo-host u30 <u30-decoder.so> <u30-scaler.so> <in.mp4> <out-folder>\n");
    return 2;
  }
  Source src;
  if (!demux(args[2], src)) {
    std::fprintf(stderr, "u30: %s is not an H.264 MP4 with a configuration record\n", args[2].c_str());
    return 1;
  }
  qarvo::host::U30DecoderExports d(args[0]);
  qarvo::host::U30ScalerExports sc(args[1]);
  // The card stand-in's reservation, as the resource manager would hand it out.
  constexpr int32_t kPool = 1;
  const char* root = std::getenv("XILINX_ROOT_DIR");
  const std::string xclbin = std::string(root ? root : "/opt/xilinx") + "/xclbins/transcode.xclbin";
  // The reservation is defined before either plug-in is given its number through setGPUID.
  if (u30sim_xrm_define_reservation(kPool, xclbin.c_str(), 0) != 0) {
    std::fprintf(stderr, "u30: the card stand-in refused reservation %d (%s)\n", kPool, xclbin.c_str());
    return 1;
  }
  const double fps = static_cast<double>(src.fpsNum) / src.fpsDen;
  std::vector<Rung> rungs;
  rungs.resize(3);
  rungs[0] = {1280, 720, false, args[3] + "/u30-1280x720.y4m", nullptr, 0, {}, {}};
  rungs[1] = {640, 360, false, args[3] + "/u30-640x360.y4m", nullptr, 0, {}, {}};
  rungs[2] = {320, 180, true, args[3] + "/u30-320x180-half.y4m", nullptr, 0, {}, {}};
  for (Rung& r : rungs) {
    // Doubling the denominator halves the rate exactly: 30000/1001 becomes 30000/2002, about
    // 14.985 frames per second.
    r.out = std::make_unique<qarvo::host::Y4mWriter>(r.path, r.width, r.height, src.fpsNum,
                                                     r.half ? src.fpsDen * 2 : src.fpsDen);
  }

  PluginVideoHandle dec = nullptr, scl = nullptr;
  if (d.create(&dec) != 0 || sc.create(&scl) != 0) {
    std::fprintf(stderr, "u30: create failed\n");
    return 1;
  }
  d.setGPUID(dec, kPool);
  d.setParameter(dec, U30DecoderParameterId_Codec, PluginVideoCodecId_H264);
  d.setParameter(dec, U30DecoderParameterId_FourCC, PLUGIN_VIDEO_FOURCC_HN12);
  sc.setGPUID(scl, kPool);
  sc.setParameter(scl, U30ScalerParameterId_FourCC, PLUGIN_VIDEO_FOURCC_HN12);
  sc.setParameter(scl, U30ScalerParameterId_BitsComponent, 8);
  sc.setSource(scl, src.width, src.height, fps);
  int status = 0;
  for (size_t k = 0; k < rungs.size(); ++k) {
    // A refused rung doesn't end the loop, so each refusal gets its own message before the run is
    // given up.
    if (sc.addScaling(scl, rungs[k].width, rungs[k].height, rungs[k].half ? fps / 2 : fps, static_cast<int32_t>(k),
                      false) != 0) {
      std::fprintf(stderr, "u30: the scaler refused the rung %dx%d\n", rungs[k].width, rungs[k].height);
      status = 1;
    }
  }
  if (status == 0 && d.decodeCodecConfig(dec, src.record.data(), 0, static_cast<uint32_t>(src.record.size())) != 0) {
    std::fprintf(stderr, "u30: the decoder refused the configuration record\n");
    status = 1;
  }
  if (status == 0 && sc.initialize(scl) != 0) {
    std::fprintf(stderr, "u30: the scaler refused the ladder\n");
    status = 1;
  }
  // The low two bits of byte 4 are the prefix length minus one; a record too short to have that
  // byte falls back to 4.
  const unsigned lengthSize = src.record.size() > 4 ? (src.record[4] & 3) + 1 : 4;
  uint64_t decoded = 0, errors = 0;
  // Takes at most one decoded frame, sends it through the scaler and writes and frees the results.
  // The return value tells whether a frame was taken, which is what ends the flush.
  auto takeFrame = [&](uint32_t flags) {
    if (!(flags & U30D_FLAG_FRAME_READY)) return false;
    PluginVideoFrameBuffer f{};
    if (d.getFrameBuffer(dec, &f) != 0) return false;
    ++decoded;
    PluginVideoFrameBuffer out[9]{};
    int32_t n = 0;
    if (sc.scale(scl, &f, out, &n) != 0) ++errors;
    if (f.handle) d.freeObject(dec, f.handle);  // not taken by the scaler
    // Only the first n entries are filled, and the half-rate rung needn't be among them on each
    // call.
    for (int32_t k = 0; k < n; ++k) {
      for (Rung& r : rungs) {
        // Outputs are matched to rungs by size alone, so no two rungs may share one. A size that
        // matches no rung is freed without being written.
        if (r.width == out[k].width && r.height == out[k].height && !writeDeviceFrame(out[k].handle, r)) ++errors;
      }
      // Freed after the write, which still reads the pixels through this handle.
      d.freeObject(dec, out[k].handle);
    }
    return true;
  };
  if (status == 0) {
    // One decode call per unit yields at most one frame; those the decoder still holds at the end
    // come out in the flush below.
    for (const Packet& pk : src.packets) {
      uint32_t flags = 0;
      d.addFrame(dec, pk.data.data(), 0, static_cast<uint32_t>(pk.data.size()), pk.ptsMs, frameType(pk, lengthSize));
      d.decode2(dec, &flags, false);
      if (flags & U30D_FLAG_ERROR) ++errors;
      takeFrame(flags);
    }
    // Stops at the first call that gives no frame; the high limit just prevents an endless loop.
    for (int guard = 0; guard < 100000; ++guard) {
      uint32_t flags = 0;
      d.decode2(dec, &flags, true);
      if (!takeFrame(flags)) break;
    }
  }
  // Both plug-ins go before the count of outstanding buffers is taken, so that buffers they
  // release on the way out aren't reported as left over.
  if (sc.destroy(scl) != 0) ++errors;
  d.destroy(dec);
  // Destroying the writers closes the files, so their data is written out before the summary names
  // them.
  for (Rung& r : rungs) r.out.reset();

  std::printf("u30: %s: %dx%d at %d/%d, %zu access units in, %" PRIu64 " frames decoded as HN12\n", args[2].c_str(),
              src.width, src.height, src.fpsNum, src.fpsDen, src.packets.size(), decoded);
  for (const Rung& r : rungs) {
    std::printf("u30: rung %dx%d%s: %" PRIu64 " frames, written to %s\n", r.width, r.height,
                r.half ? " at half rate" : "", r.frames, r.path.c_str());
  }
  const uint32_t outstanding = u30sim_xvbm_total_outstanding();
  std::printf("u30: card: %u device buffers outstanding, %u resource contexts open\n", outstanding,
              u30sim_xrm_contexts_open());
  // A run passes just if as many frames were decoded as units went in and no device buffer
  // remains; a dropped frame thus fails it even when no call reported an error.
  if (status != 0 || errors != 0 || decoded != src.packets.size() || outstanding != 0) {
    std::fprintf(stderr, "u30: %" PRIu64 " errors\n", errors);
    return 1;
  }
  return 0;
}

// Its constructor registers the road without main having to name it.
qarvo::host::RoadRegistration reg{{"u30", "<u30-decoder.so> <u30-scaler.so> <in.mp4> <out-folder>", run}};

}  // namespace

#endif
