// A Media SDK runtime stand-in for libmfx's dispatcher: sessions, the VA
// display handle, an H.264 decoder that decodes for real with libavcodec into
// the NV12 planes of the work surfaces it is handed, and a VPP that
// deinterlaces (line blend, or bob into two frames). It keeps the runtime's
// rules: bitstream consumption through DataOffset/DataLength, time stamps
// carried from the bitstream to the frame, lock counts on the surfaces it
// holds, and its status codes. Every entry can be told to fail.
#include <mfx/mfxvideo.h>
#include <mfx/mfxenc.h>
#include <mfx/mfxpak.h>
#include <mfx/mfxplugin.h>
#include <va/va.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mfxsim/control.h"
#include "simcommon/faults.h"
#include "sps.h"

namespace {

// Plays a Media SDK runtime in one process-wide instance: settings, live sessions, sync points and
// this registry are function-local statics shared by the entries and the mfxsim_* controls. An
// entry takes the global mutex, lets the registry count the call and perhaps fail it, then checks
// the session handle. Bitstream bytes gather in the session's Decoder, are cut into access units,
// go through libavcodec and come out as NV12 in the caller's work surface, which RunFrameVPPAsync
// may then deinterlace. A session must be opened first, and the decoder and the VPP each need
// their own Init before they process frames.
simcommon::Registry& registry() {
  static simcommon::Registry r;
  return r;
}

// vaDisplayLive compares a display's vendor string with this one, so it must equal what the VA
// driver in use reports, character for character.
constexpr const char* kVendor = "qarvo VA driver stand-in";

// Read and changed under mutex(). A session copies impl when it is created, so a later change
// reaches new sessions; the version, oneFrame and bob are read at each use and also affect
// sessions already open.
struct Settings {
  mfxIMPL impl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI;
  mfxU16 major = 1, minor = 35;
  bool oneFrame = false;
  bool bob = false;
};

// State of one H.264 decoder. Bytes enter pending, leave it one access unit at a time for
// libavcodec, and wait in frames until a call brings a work surface for them. The AVFrames in the
// queue, av and pkt are owned here and freed by releaseDecoder; held points to a surface of the
// application.
struct Decoder {
  bool initialized = false;
  mfxVideoParam par{};
  AVCodecContext* av = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<uint8_t> pending;  // consumed bytes not yet sent to libavcodec
  uint64_t pendingBase = 0;      // stream position of pending[0]
  std::deque<std::pair<uint64_t, mfxU64>> marks;  // stream position -> time stamp of the bytes from there
  std::deque<AVFrame*> frames;   // decoded, in display order
  // True once the end of the stream has been signalled to libavcodec; new bytes clear it. It keeps
  // repeated calls with a null bitstream from draining twice.
  bool drained = false;
  mfxFrameSurface1* held = nullptr;  // last output, kept locked as a reference
  // Goes on counting across Close and Reset, since releaseDecoder does not touch it.
  mfxU32 frameOrder = 0;
  mfxStatus lastHeader = MFX_ERR_MORE_DATA;
  // Filled by DecodeHeader and read by QueryIOSurf for the reference count, so it has a use before
  // the decoder is initialised.
  mfxsim::H264Sps sps;
  bool haveSps = false;
};

// While bobInput is set, the VPP holds one lock count on that surface. The count is given back by
// the next RunFrameVPPAsync, by Close or by Reset.
struct Vpp {
  bool initialized = false;
  mfxVideoParam par{};
  mfxFrameSurface1* bobInput = nullptr;  // input whose second field is still to come
};

// The application's mfxSession is a pointer to this object, created in MFXInitEx and deleted in
// MFXClose.
struct Session {
  mfxIMPL impl;
  VADisplay va = nullptr;
  Decoder dec;
  Vpp vpp;
};

// Guards the settings, the sessions and the sync points. It is not recursive, so code that holds
// it must not call another exported entry that takes it.
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
Settings& settings() {
  static Settings s;
  return s;
}
std::set<Session*>& sessions() {
  static std::set<Session*> s;
  return s;
}
// Numbers of the sync points handed out and not yet synced or expired. They are shared by the
// sessions, not kept per session.
std::set<uintptr_t>& syncPoints() {
  static std::set<uintptr_t> s;
  return s;
}
// Starts above zero because a sync point is this number cast to a pointer, and a null one means
// "no output" to the caller.
uintptr_t& nextSync() {
  static uintptr_t n = 0x5000;
  return n;
}

// The numbers rise and the set is ordered, so begin() is the oldest: the 4097th outstanding point
// pushes out the first. Syncing an expired point is then reported as misuse.
mfxSyncPoint newSync() {
  std::set<uintptr_t>& s = syncPoints();
  const uintptr_t id = nextSync()++;
  s.insert(id);
  // Sync points of frames nobody waits for (a decoder frame that went on to
  // the VPP) expire, as a runtime's task pool does.
  while (s.size() > 4096) s.erase(s.begin());
  return reinterpret_cast<mfxSyncPoint>(id);
}

// Counts the call and gives the armed result, if any.
bool injected(const char* entry, mfxStatus* st) {
  // enter() counts the call even when nothing is armed, so this must run exactly once per entry
  // call. An armed result of 0 also counts as injected: the entry then returns MFX_ERR_NONE
  // without doing its work.
  if (auto r = registry().enter(entry)) {
    registry().journal(std::string(entry) + " -> " + std::to_string(*r) + " (injected)");
    *st = mfxStatus(*r);
    return true;
  }
  return false;
}

// The pointer is looked up among the live sessions before anything reads through it, so a closed
// handle is never dereferenced. A null handle gives null quietly; an unknown one is recorded as
// misuse too.
Session* sessionOf(mfxSession s, const char* entry) {
  auto* p = reinterpret_cast<Session*>(s);
  if (!p) return nullptr;
  if (!sessions().count(p)) {
    registry().misuse(std::string(entry) + ": unknown session");
    return nullptr;
  }
  return p;
}

// Takes no session, so the answer is the same whatever handle the application passed. The call is
// still counted and can be made to fail with another status.
mfxStatus unsupported(const char* entry) {
  std::lock_guard<std::mutex> lock(mutex());
  mfxStatus st;
  if (injected(entry, &st)) return st;
  registry().journal(std::string(entry) + " -> unsupported");
  return MFX_ERR_UNSUPPORTED;
}

// The preamble of every session entry: the runtime's lock for the whole
// call, the call counted (and failed when armed), the session checked.
class Call {
 public:
  // The lock comes first because the session lookup reads the shared set. An injected failure
  // returns before that lookup and leaves session_ null, which is how done() tells the entry to
  // return status() at once, even when the injected status is MFX_ERR_NONE.
  Call(const char* entry, mfxSession session) : lock_(mutex()) {
    if (injected(entry, &status_)) return;
    session_ = sessionOf(session, entry);
    status_ = session_ ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
  }
  bool done() const { return !session_; }
  mfxStatus status() const { return status_; }
  Session* session() const { return session_; }

 private:
  // Held until the Call object goes out of scope at the end of the entry, so the session cannot be
  // closed by another thread in between.
  std::lock_guard<std::mutex> lock_;
  mfxStatus status_ = MFX_ERR_NONE;
  Session* session_ = nullptr;
};

// The vendor string must match exactly, so a valid display of another VA driver is turned away as
// well.
bool vaDisplayLive(VADisplay dpy) {
  if (!dpy || !vaDisplayIsValid(dpy)) return false;
  const char* vendor = vaQueryVendorString(dpy);
  return vendor && std::strcmp(vendor, kVendor) == 0;
}

// MFX_IMPL_BASETYPE strips the MFX_IMPL_VIA_* bits, so the default value compares as plain
// MFX_IMPL_HARDWARE. Anything but a software session needs a live VA display in DECODE_Init.
bool hardware(const Session* s) { return MFX_IMPL_BASETYPE(s->impl) != MFX_IMPL_SOFTWARE; }

// Locked tells the application that the surface is in use and must not be reused. Each lock here
// is matched by one unlockSurface, except when a session closes with its decoder or VPP still
// open.
void lockSurface(mfxFrameSurface1* s) { s->Data.Locked++; }
void unlockSurface(mfxFrameSurface1* s, const char* who) {
  // The count is unsigned, so going below 0 would wrap to its largest value and the surface would
  // look busy from then on.
  if (s->Data.Locked == 0) {
    registry().misuse(std::string(who) + ": lock count of a held surface already 0");
    return;
  }
  s->Data.Locked--;
}

// ---- H.264 stream helpers ----

struct Nal {
  size_t start;    // offset of the start code
  size_t payload;  // offset of the NAL header byte
  uint8_t type;
  // The slice header opens with first_mb_in_slice as an Exp-Golomb code, where 0 is the single bit
  // 1. A set top bit in the byte after the NAL header therefore means that the slice begins a
  // picture.
  bool firstMbZero;
};

// Lists the NAL units by their start codes. For 00 00 00 01 67 the match is at i = 1, giving start
// 0, payload 4 and type 7. A start code at the very end, with no header byte after it, is left out
// until more bytes are there.
std::vector<Nal> scanNals(const std::vector<uint8_t>& b) {
  std::vector<Nal> nals;
  const size_t n = b.size();
  for (size_t i = 0; i + 3 <= n;) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // The zero before a three-byte start code is counted into it, so a cut at start does not
      // leave that zero at the tail of the previous unit.
      size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
      size_t payload = i + 3;
      if (payload < n) {
        const uint8_t type = b[payload] & 0x1F;
        // When the byte after the header has not arrived yet the flag stays false;
        // DecodeFrameAsync scans its pending bytes again on a later call and sees it then.
        const bool first = payload + 1 < n && (b[payload + 1] & 0x80);
        nals.push_back({start, payload, type, first});
      }
      i += 3;
    } else {
      ++i;
    }
  }
  return nals;
}

// Tells whether a NAL that follows a slice opens the next access unit. Parameter sets, SEI and
// delimiters do; a slice (type 1 or 5) does if it begins at macroblock 0, so the further slices of
// one picture stay together.
bool startsAccessUnit(const Nal& nal) {
  switch (nal.type) {
    case 6: case 7: case 8: case 9: case 14: case 15: case 16: case 17: case 18: return true;
    case 1: case 5: return nal.firstMbZero;
    default: return false;
  }
}

// End (offset) of the first complete access unit in b, or 0 when none is
// complete yet; with atEnd the rest counts as complete.
size_t firstAccessUnitEnd(const std::vector<uint8_t>& b, bool atEnd) {
  bool slice = false;
  for (const Nal& nal : scanNals(b)) {
    // Nothing ends a unit before its first slice, so leading parameter sets stay with the picture
    // behind them. For SPS, PPS, IDR slice, slice at macroblock 0, the result is the start of the
    // fourth NAL.
    if (slice && startsAccessUnit(nal)) return nal.start;
    if (nal.type == 1 || nal.type == 5) slice = true;
  }
  // Without atEnd the last picture has to wait, because its end shows only when the next unit
  // begins. Bytes without a slice give 0 even at the end.
  return (atEnd && slice) ? b.size() : 0;
}

// Picks the last mark at or before pos; marks are in rising order of position. With marks (0, 100)
// and (500, 200), position 499 gives 100 and position 500 gives 200. Without a mark at or before
// pos the result is MFX_TIMESTAMP_UNKNOWN.
mfxU64 timeStampAt(Decoder& d, uint64_t pos) {
  mfxU64 ts = MFX_TIMESTAMP_UNKNOWN;
  for (const auto& m : d.marks) {
    if (m.first <= pos) ts = m.second;
    else break;
  }
  return ts;
}

// Takes whatever libavcodec has ready. Any non-zero result ends the loop, be it "needs more
// input", the end of the stream or an error, and the unused frame is freed. Queued frames belong
// to d.frames.
void receiveFrames(Decoder& d) {
  for (;;) {
    AVFrame* f = av_frame_alloc();
    if (!f) return;
    if (avcodec_receive_frame(d.av, f) != 0) {
      av_frame_free(&f);
      return;
    }
    d.frames.push_back(f);
  }
}

void sendAccessUnit(Decoder& d, size_t end) {
  // Looked up before pendingBase moves on: the unit gets the time stamp of the bitstream that
  // brought its first byte.
  const mfxU64 ts = timeStampAt(d, d.pendingBase);
  registry().journal("access unit of " + std::to_string(end) + " bytes at " + std::to_string(ts));
  // av_new_packet also adds the zeroed padding that libavcodec needs behind the data. If it fails,
  // the bytes are still removed below, so the caller's loop always moves forward.
  if (av_new_packet(d.pkt, int(end)) == 0) {
    std::memcpy(d.pkt->data, d.pending.data(), end);
    // Carrying the time stamp as pts lets it follow its picture through libavcodec's reordering
    // into display order.
    d.pkt->pts = int64_t(ts);
    if (avcodec_send_packet(d.av, d.pkt) != 0) registry().journal("libavcodec refused an access unit");
    av_packet_unref(d.pkt);
  }
  d.pending.erase(d.pending.begin(), d.pending.begin() + long(end));
  // pendingBase plus pending.size() is the position of the next byte to arrive. After a 500-byte
  // unit with marks at 0 and 500 the base is 500, and the first mark is dropped because the second
  // now covers it.
  d.pendingBase += end;
  while (d.marks.size() > 1 && d.marks[1].first <= d.pendingBase) d.marks.pop_front();
  receiveFrames(d);
}

// touchSurfaces false: the surfaces may be gone (the session closes after a
// failed decoder close, when the application has already freed them), so the
// held one is let go without its lock count.
void releaseDecoder(Decoder& d, bool touchSurfaces = true) {
  if (d.held) {
    if (touchSurfaces) unlockSurface(d.held, "decoder close");
    d.held = nullptr;
  }
  for (AVFrame* f : d.frames) av_frame_free(&f);
  d.frames.clear();
  // This and av_packet_free accept a null pointer and set theirs to null, so a decoder that was
  // only half opened can be released too.
  avcodec_free_context(&d.av);
  av_packet_free(&d.pkt);
  d.pending.clear();
  d.marks.clear();
  d.pendingBase = 0;
  d.drained = false;
  // par, sps, haveSps and frameOrder are left as they are, so QueryIOSurf still knows the stream's
  // reference count after a close.
  d.initialized = false;
}

// A failure may leave av or pkt allocated, so the callers run releaseDecoder after a false result.
bool openAvDecoder(Decoder& d) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  d.av = avcodec_alloc_context3(codec);
  d.pkt = av_packet_alloc();
  if (!d.av || !d.pkt) return false;
  // Several frame threads would hold back output by some frames; with one thread the point at
  // which a frame appears does not depend on the machine.
  d.av->thread_count = 1;
  return avcodec_open2(d.av, codec, nullptr) == 0;
}

void fillFrameInfo(const mfxsim::H264Sps& s, mfxFrameInfo* fi) {
  std::memset(fi, 0, sizeof(*fi));
  fi->FourCC = MFX_FOURCC_NV12;
  fi->ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  fi->Width = mfxU16((s.width + 15) & ~15u);
  // Pictures that may hold field or field-pair macroblocks are rounded to 32 rows instead of 16: a
  // height of 720 stays 720 for a frame-only stream and becomes 736 otherwise.
  fi->Height = mfxU16(s.frame_mbs_only_flag ? (s.height + 15) & ~15u : (s.height + 31) & ~31u);
  fi->CropX = mfxU16(s.crop_left);
  fi->CropY = mfxU16(s.crop_top);
  fi->CropW = mfxU16(s.width - s.crop_left - s.crop_right);
  fi->CropH = mfxU16(s.height - s.crop_top - s.crop_bottom);
  if (s.time_scale && s.num_units_in_tick) {
    fi->FrameRateExtN = s.time_scale;
    // H.264 timing counts field ticks, two per frame: a time_scale of 50 with 1 unit per tick
    // gives 50/2, so 25 frames per second. Without timing data both fields stay 0 from the memset.
    fi->FrameRateExtD = 2 * s.num_units_in_tick;
  }
  fi->AspectRatioW = mfxU16(s.sar_width);
  fi->AspectRatioH = mfxU16(s.sar_height);
  // A stream that allows field coding may mix progressive and interlaced pictures, so the real
  // structure is set for each frame in DecodeFrameAsync.
  fi->PicStruct = s.frame_mbs_only_flag ? MFX_PICSTRUCT_PROGRESSIVE : MFX_PICSTRUCT_UNKNOWN;
}

bool surfaceFits(const mfxFrameSurface1* s, uint32_t w, uint32_t h) {
  return s->Data.Y && s->Data.UV && s->Data.Pitch >= w && s->Info.Width >= w && s->Info.Height >= h;
}

// Turns libavcodec's three planes into NV12, with U first in each pair. Source and destination are
// stepped by their own row sizes, since either may be padded.
void copyFrameToSurface(const AVFrame* f, mfxFrameSurface1* s) {
  const uint32_t pitch = s->Data.Pitch;
  for (int r = 0; r < f->height; ++r)
    std::memcpy(s->Data.Y + size_t(r) * pitch, f->data[0] + size_t(r) * f->linesize[0], size_t(f->width));
  for (int r = 0; r < f->height / 2; ++r) {
    uint8_t* uv = s->Data.UV + size_t(r) * pitch;
    const uint8_t* u = f->data[1] + size_t(r) * f->linesize[1];
    const uint8_t* v = f->data[2] + size_t(r) * f->linesize[2];
    for (int j = 0; j < f->width / 2; ++j) {
      uv[2 * j] = u[j];
      uv[2 * j + 1] = v[j];
    }
  }
}

// ---- VPP helpers ----

bool planesOk(const mfxFrameSurface1* s) { return s && s->Data.Y && s->Data.UV && s->Data.Pitch; }

// Out row y from in: line blend of rows y and y+1 (the last row kept), or one
// field's rows doubled (field 0 top, 1 bottom).
void deinterlacePlane(const uint8_t* in, uint8_t* out, uint32_t pitch, uint32_t width, uint32_t rows, int mode) {
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* o = out + size_t(y) * pitch;
    // A negative mode blends. The added 1 rounds halves up: 10 and 13 give 12. On the last row a
    // and b are the same row, which leaves its values unchanged.
    if (mode < 0) {
      const uint8_t* a = in + size_t(y) * pitch;
      const uint8_t* b = in + size_t(y + 1 < rows ? y + 1 : y) * pitch;
      for (uint32_t x = 0; x < width; ++x) o[x] = uint8_t((a[x] + b[x] + 1) >> 1);
    } else {
      // With mode 1 and 4 rows, output rows 0 and 1 take row 1, and rows 2 and 3 take row 3.
      uint32_t src = (y & ~1u) + uint32_t(mode);
      // An odd row count has no bottom row for its last pair: with 5 rows, y = 4 asks for row 5
      // and gets row 4.
      if (src >= rows) src = rows - 1;
      std::memmove(o, in + size_t(src) * pitch, width);
    }
  }
}

// The input is copied out completely before the first byte of out is written, so the two surfaces
// may share planes. A crop size of 0 falls back to the full size. Chroma rows are w bytes as well,
// since w/2 pairs take two bytes each.
void deinterlaceSurface(const mfxFrameSurface1* in, mfxFrameSurface1* out, int mode) {
  const uint32_t w = in->Info.CropW ? in->Info.CropW : in->Info.Width;
  const uint32_t h = in->Info.CropH ? in->Info.CropH : in->Info.Height;
  const uint32_t pitch = in->Data.Pitch;
  std::vector<uint8_t> y(size_t(pitch) * h), uv(size_t(pitch) * (h / 2));
  for (uint32_t r = 0; r < h; ++r) std::memcpy(&y[size_t(r) * pitch], in->Data.Y + size_t(r) * pitch, w);
  for (uint32_t r = 0; r < h / 2; ++r) std::memcpy(&uv[size_t(r) * pitch], in->Data.UV + size_t(r) * pitch, w);
  std::vector<uint8_t> oy(y.size()), ouv(uv.size());
  deinterlacePlane(y.data(), oy.data(), pitch, w, h, mode);
  deinterlacePlane(uv.data(), ouv.data(), pitch, w, h / 2, mode);
  for (uint32_t r = 0; r < h; ++r) std::memcpy(out->Data.Y + size_t(r) * out->Data.Pitch, &oy[size_t(r) * pitch], w);
  for (uint32_t r = 0; r < h / 2; ++r)
    std::memcpy(out->Data.UV + size_t(r) * out->Data.Pitch, &ouv[size_t(r) * pitch], w);
}

}  // namespace

// ---- session ----

extern "C" {

mfxStatus MFX_CDECL MFXInitEx(mfxInitParam par, mfxSession* session) {
  std::lock_guard<std::mutex> lock(mutex());
  mfxStatus st;
  // Logged before the failure check, so the journal shows the requested implementation and version
  // even for an injected failure.
  registry().journal("MFXInitEx impl=" + std::to_string(par.Implementation) + " version=" +
                     std::to_string(par.Version.Major) + "." + std::to_string(par.Version.Minor));
  if (injected("MFXInitEx", &st)) return st;
  if (!session) return MFX_ERR_NULL_PTR;
  const Settings& cfg = settings();
  // The request is a minimum: with 1.35 configured, 1.36 and 2.0 are refused while 1.0 is
  // accepted.
  if (par.Version.Major > cfg.major || (par.Version.Major == cfg.major && par.Version.Minor > cfg.minor))
    return MFX_ERR_UNSUPPORTED;
  auto* s = new (std::nothrow) Session;
  if (!s) return MFX_ERR_MEMORY_ALLOC;
  s->impl = cfg.impl;
  sessions().insert(s);
  *session = reinterpret_cast<mfxSession>(s);
  return MFX_ERR_NONE;
}

// Takes no lock of its own because MFXInitEx locks the same non-recursive mutex. The call is
// counted, and can be failed, under the name MFXInitEx. A null ver asks for version 0.0, which any
// configured version satisfies.
mfxStatus MFX_CDECL MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  mfxInitParam par{};
  par.Implementation = impl;
  if (ver) par.Version = *ver;
  return MFXInitEx(par, session);
}

mfxStatus MFX_CDECL MFXClose(mfxSession session) {
  std::lock_guard<std::mutex> lock(mutex());
  mfxStatus st;
  // An injected failure leaves the session open and listed, so it still counts in
  // mfxsim_live_sessions.
  if (injected("MFXClose", &st)) return st;
  registry().journal("MFXClose");
  if (!session) return MFX_ERR_INVALID_HANDLE;
  Session* s = sessionOf(session, "MFXClose");
  if (!s) return MFX_ERR_INVALID_HANDLE;
  // A decoder or VPP still open here had its close fail (or never called):
  // its state goes with the session, but the surfaces it held belong to the
  // application, which may have freed them by now, so they are not touched.
  if (s->dec.initialized) {
    registry().journal(std::string("MFXClose: decoder still open") + (s->dec.held ? ", its held surface left alone" : ""));
    releaseDecoder(s->dec, false);
  }
  if (s->vpp.bobInput) registry().journal("MFXClose: VPP still open, its held surface left alone");
  // Once the pointer is out of the set, later calls with this handle are answered as unknown
  // sessions.
  sessions().erase(s);
  delete s;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  Call call("MFXQueryIMPL", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!impl) return MFX_ERR_NULL_PTR;
  *impl = s->impl;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXQueryVersion(mfxSession session, mfxVersion* version) {
  Call call("MFXQueryVersion", session);
  if (call.done()) return call.status();
  if (!version) return MFX_ERR_NULL_PTR;
  version->Major = settings().major;
  version->Minor = settings().minor;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
  std::lock_guard<std::mutex> lock(mutex());
  mfxStatus st;
  if (injected("MFXVideoCORE_SetHandle", &st)) return st;
  registry().journal("MFXVideoCORE_SetHandle type=" + std::to_string(type));
  Session* s = sessionOf(session, "MFXVideoCORE_SetHandle");
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (type != MFX_HANDLE_VA_DISPLAY) return MFX_ERR_UNSUPPORTED;
  if (!hdl) return MFX_ERR_NULL_PTR;
  // A session takes one display in its lifetime; a second call is refused even with the same
  // handle. The display stays the application's and must remain live until DECODE_Init, which
  // checks it again.
  if (s->va) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (!vaDisplayLive(hdl)) {
    registry().misuse("MFXVideoCORE_SetHandle: not an initialised VA display of the stand-in driver");
    return MFX_ERR_INVALID_HANDLE;
  }
  s->va = hdl;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
  Call call("MFXVideoCORE_GetHandle", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!hdl) return MFX_ERR_NULL_PTR;
  // Asking for the display before one was set gives the same answer as asking for another handle
  // type.
  if (type != MFX_HANDLE_VA_DISPLAY || !s->va) return MFX_ERR_NOT_FOUND;
  *hdl = s->va;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
  std::lock_guard<std::mutex> lock(mutex());
  mfxStatus st;
  if (injected("MFXVideoCORE_SyncOperation", &st)) {
    // An injected failure uses up the sync point as well, so mfxsim_pending_syncpoints does not go
    // on counting an operation whose wait has failed.
    syncPoints().erase(reinterpret_cast<uintptr_t>(syncp));
    return st;
  }
  if (!sessionOf(session, "MFXVideoCORE_SyncOperation")) return MFX_ERR_INVALID_HANDLE;
  if (!syncp) return MFX_ERR_NULL_PTR;
  // The frame was finished before its sync point was handed out, so there is nothing to wait for
  // and wait is not used. Erasing makes each point good for one sync; a second one lands in this
  // branch.
  if (!syncPoints().erase(reinterpret_cast<uintptr_t>(syncp))) {
    registry().misuse("MFXVideoCORE_SyncOperation: unknown or already synced sync point");
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  return MFX_ERR_NONE;
}

// ---- decoder ----

mfxStatus MFX_CDECL MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
  Call call("MFXVideoDECODE_DecodeHeader", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!bs || !par || !bs->Data) return MFX_ERR_NULL_PTR;
  if (par->mfx.CodecId != MFX_CODEC_AVC) return MFX_ERR_UNSUPPORTED;
  // Added in 64 bits because a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would become 0x10 and pass
  // the check.
  if (uint64_t(bs->DataOffset) + bs->DataLength > bs->MaxLength) {
    registry().misuse("DecodeHeader: DataOffset + DataLength past MaxLength");
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  std::vector<uint8_t> data(bs->Data + bs->DataOffset, bs->Data + bs->DataOffset + bs->DataLength);
  std::vector<Nal> nals = scanNals(data);
  for (size_t i = 0; i < nals.size(); ++i) {
    if (nals[i].type != 7) continue;
    // The SPS runs up to the next start code, or to the end of the data when it is the last NAL.
    const size_t end = i + 1 < nals.size() ? nals[i + 1].start : data.size();
    mfxsim::H264Sps sps;
    std::string error;
    if (!mfxsim::parseSps(&data[nals[i].payload], end - nals[i].payload, &sps, &error)) {
      registry().journal("DecodeHeader: bad SPS (" + error + ")");
      return MFX_ERR_UNSUPPORTED;
    }
    if (sps.chroma_format_idc != 1) return MFX_ERR_UNSUPPORTED;
    fillFrameInfo(sps, &par->mfx.FrameInfo);
    par->mfx.CodecProfile = mfxU16(sps.profile_idc);
    par->mfx.CodecLevel = mfxU16(sps.level_idc);
    s->dec.sps = sps;
    s->dec.haveSps = true;
    // Drops what lies before the SPS but leaves the SPS itself in the bitstream, because
    // DecodeFrameAsync has to feed it to libavcodec. With the SPS at 40 of 1000 bytes, the offset
    // grows by 40 and 960 bytes remain.
    bs->DataOffset += mfxU32(nals[i].start);
    bs->DataLength -= mfxU32(nals[i].start);
    registry().journal("DecodeHeader " + std::to_string(par->mfx.FrameInfo.CropW) + "x" +
                       std::to_string(par->mfx.FrameInfo.CropH));
    return MFX_ERR_NONE;
  }
  // Without an SPS the bitstream is left untouched, so the caller can append data and try again.
  return MFX_ERR_MORE_DATA;
}

mfxStatus MFX_CDECL MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request) {
  Call call("MFXVideoDECODE_QueryIOSurf", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!par || !request) return MFX_ERR_NULL_PTR;
  if (par->mfx.CodecId != MFX_CODEC_AVC) return MFX_ERR_UNSUPPORTED;
  if (par->IOPattern != MFX_IOPATTERN_OUT_SYSTEM_MEMORY) return MFX_ERR_INVALID_VIDEO_PARAM;
  const mfxFrameInfo& fi = par->mfx.FrameInfo;
  if (!fi.Width || !fi.Height || (fi.Width & 15) || (fi.Height & 15)) return MFX_ERR_INVALID_VIDEO_PARAM;
  // Four reference frames are assumed until DecodeHeader has read an SPS. That gives a minimum of
  // 5 surfaces and a suggestion of 8.
  const uint32_t refs = s->dec.haveSps ? s->dec.sps.max_num_ref_frames : 4;
  std::memset(request, 0, sizeof(*request));
  request->Info = fi;
  request->Type = MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_SYSTEM_MEMORY;
  request->NumFrameMin = mfxU16(refs + 1);
  request->NumFrameSuggested = mfxU16(refs + 4);
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) {
  Call call("MFXVideoDECODE_Init", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!par) return MFX_ERR_NULL_PTR;
  if (s->dec.initialized) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (par->mfx.CodecId != MFX_CODEC_AVC) return MFX_ERR_UNSUPPORTED;
  const mfxFrameInfo& fi = par->mfx.FrameInfo;
  if (par->IOPattern != MFX_IOPATTERN_OUT_SYSTEM_MEMORY || fi.FourCC != MFX_FOURCC_NV12 || !fi.Width || !fi.Height ||
      (fi.Width & 15) || (fi.Height & 15) || fi.CropW > fi.Width || fi.CropH > fi.Height)
    return MFX_ERR_INVALID_VIDEO_PARAM;
  // The display may have been closed since SetHandle, so it is checked again here. Software
  // sessions skip the check.
  if (hardware(s) && !vaDisplayLive(s->va)) {
    registry().journal("MFXVideoDECODE_Init: hardware session without a live VA display");
    return MFX_ERR_DEVICE_FAILED;
  }
  if (!openAvDecoder(s->dec)) {
    releaseDecoder(s->dec);
    return MFX_ERR_MEMORY_ALLOC;
  }
  // DecodeFrameAsync compares decoded frames with the crop size stored here, so par must describe
  // the stream that will be fed.
  s->dec.par = *par;
  s->dec.initialized = true;
  registry().journal("MFXVideoDECODE_Init " + std::to_string(fi.CropW) + "x" + std::to_string(fi.CropH));
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_Close(mfxSession session) {
  Call call("MFXVideoDECODE_Close", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!s->dec.initialized) return MFX_ERR_NOT_INITIALIZED;
  registry().journal("MFXVideoDECODE_Close");
  // Unlocks the held surface through its pointer, so the application has to keep its surfaces
  // until this call has returned.
  releaseDecoder(s->dec);
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam* par) {
  Call call("MFXVideoDECODE_Reset", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!s->dec.initialized) return MFX_ERR_NOT_INITIALIZED;
  if (!par) return MFX_ERR_NULL_PTR;
  // Undelivered frames and pending bytes are dropped and the held surface is unlocked. If
  // reopening fails, the decoder is left uninitialised and needs a new Init.
  releaseDecoder(s->dec);
  if (!openAvDecoder(s->dec)) {
    releaseDecoder(s->dec);
    return MFX_ERR_MEMORY_ALLOC;
  }
  s->dec.par = *par;
  s->dec.initialized = true;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoDECODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  Call call("MFXVideoDECODE_GetVideoParam", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!par) return MFX_ERR_NULL_PTR;
  if (!s->dec.initialized) return MFX_ERR_NOT_INITIALIZED;
  *par = s->dec.par;
  return MFX_ERR_NONE;
}

// One call takes in bitstream bytes, or drains when bs is null, and delivers at most one frame. A
// frame may come from data of earlier calls, and several can be queued, so after the last data the
// caller repeats the call with a null bs until it returns MFX_ERR_MORE_DATA.
mfxStatus MFX_CDECL MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs, mfxFrameSurface1* work,
                                                    mfxFrameSurface1** out, mfxSyncPoint* syncp) {
  std::lock_guard<std::mutex> lock(mutex());
  mfxStatus st;
  // Cleared before the failure check, so a call that fails, by injection or not, leaves no stale
  // frame or sync point with the caller.
  if (syncp) *syncp = nullptr;
  if (out) *out = nullptr;
  if (injected("MFXVideoDECODE_DecodeFrameAsync", &st)) return st;
  Session* s = sessionOf(session, "MFXVideoDECODE_DecodeFrameAsync");
  if (!s) return MFX_ERR_INVALID_HANDLE;
  Decoder& d = s->dec;
  if (!d.initialized) return MFX_ERR_NOT_INITIALIZED;
  if (!work || !out || !syncp) return MFX_ERR_NULL_PTR;
  const mfxFrameInfo& fi = d.par.mfx.FrameInfo;
  // Tested before the bitstream is touched, so the caller can repeat the call with the same data
  // and a free surface.
  if (work->Data.Locked) return MFX_ERR_MORE_SURFACE;
  if (!surfaceFits(work, fi.CropW, fi.CropH)) {
    registry().misuse("DecodeFrameAsync: work surface without planes or too small");
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  if (bs) {
    if (!bs->Data || uint64_t(bs->DataOffset) + bs->DataLength > bs->MaxLength) {
      registry().misuse("DecodeFrameAsync: DataOffset + DataLength past MaxLength");
      return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    const uint8_t* data = bs->Data + bs->DataOffset;
    size_t take = bs->DataLength;
    if (settings().oneFrame && take > 0) {
      // Stop after the first access unit that ends inside this bitstream.
      std::vector<uint8_t> joined(d.pending);
      joined.insert(joined.end(), data, data + take);
      // The scan needs the bytes of earlier calls too, since a unit may have begun there.
      const size_t end = firstAccessUnitEnd(joined, (bs->DataFlag & MFX_BITSTREAM_COMPLETE_FRAME) != 0);
      // Turns the end within joined into a count of new bytes: with 300 pending and a unit ending
      // at 700, 400 are taken. When no end is found, everything is taken.
      if (end > d.pending.size()) take = std::min(take, end - d.pending.size());
    }
    if (take > 0) {
      // Must come before the insert, while pending.size() still gives the position of the first
      // new byte.
      d.marks.emplace_back(d.pendingBase + d.pending.size(), bs->TimeStamp);
      d.pending.insert(d.pending.end(), data, data + take);
      bs->DataOffset += mfxU32(take);
      bs->DataLength -= mfxU32(take);
      d.drained = false;
    }
    // The newest unit stays in pending until the next one begins or the stream is drained, so its
    // frame comes out at least one call later.
    for (size_t end; (end = firstAccessUnitEnd(d.pending, false)) != 0;) sendAccessUnit(d, end);
  } else if (!d.drained) {
    // With no more input the rest counts as complete. The null packet then makes libavcodec
    // release the frames it held back for reordering.
    const size_t end = firstAccessUnitEnd(d.pending, true);
    if (end) sendAccessUnit(d, end);
    d.pending.clear();
    avcodec_send_packet(d.av, nullptr);
    receiveFrames(d);
    d.drained = true;
  }
  if (d.frames.empty()) {
    if (!bs && d.drained) {
      // Drained to the end: ready for a new stream after it.
      avcodec_flush_buffers(d.av);
    }
    // With data this asks for more input; with a null bitstream it tells the caller that no frame
    // is left. drained stays true until new bytes arrive, so asking again does not drain again.
    return MFX_ERR_MORE_DATA;
  }
  AVFrame* f = d.frames.front();
  d.frames.pop_front();
  // A frame whose size differs from the one given at Init is dropped and reported instead of being
  // written to a surface checked for another size.
  if (uint32_t(f->width) != fi.CropW || uint32_t(f->height) != fi.CropH || f->format != AV_PIX_FMT_YUV420P) {
    av_frame_free(&f);
    return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  }
  copyFrameToSurface(f, work);
  work->Info = fi;
  work->Info.PicStruct = mfxU16(!f->interlaced_frame ? MFX_PICSTRUCT_PROGRESSIVE
                                : f->top_field_first ? MFX_PICSTRUCT_FIELD_TFF
                                                     : MFX_PICSTRUCT_FIELD_BFF);
  work->Data.TimeStamp = mfxU64(f->pts);
  work->Data.FrameOrder = d.frameOrder++;
  work->Data.Corrupted = 0;
  av_frame_free(&f);
  // The decoder keeps its newest frame as a reference until the next one.
  lockSurface(work);
  // work cannot be the held surface, because a held one is locked and was turned away at the top.
  // After the exchange the decoder holds one lock, on the newest output.
  if (d.held) unlockSurface(d.held, "DecodeFrameAsync");
  d.held = work;
  *out = work;
  *syncp = newSync();
  registry().journal("DecodeFrameAsync frame " + std::to_string(work->Data.TimeStamp));
  return MFX_ERR_NONE;
}

// ---- VPP ----

static mfxStatus checkVppParams(const mfxVideoParam* par) {
  const mfxFrameInfo& in = par->vpp.In;
  const mfxFrameInfo& out = par->vpp.Out;
  if (par->IOPattern != (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY))
    return MFX_ERR_INVALID_VIDEO_PARAM;
  if (in.FourCC != MFX_FOURCC_NV12 || out.FourCC != MFX_FOURCC_NV12) return MFX_ERR_INVALID_VIDEO_PARAM;
  // Input and output must have the same size, as RunFrameVPPAsync copies or blends rows without
  // scaling.
  if (!in.Width || !in.Height || in.Width != out.Width || in.Height != out.Height) return MFX_ERR_INVALID_VIDEO_PARAM;
  if (out.PicStruct != MFX_PICSTRUCT_PROGRESSIVE) return MFX_ERR_INVALID_VIDEO_PARAM;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest request[2]) {
  Call call("MFXVideoVPP_QueryIOSurf", session);
  if (call.done()) return call.status();
  if (!par || !request) return MFX_ERR_NULL_PTR;
  if (const mfxStatus st = checkVppParams(par); st != MFX_ERR_NONE) return st;
  std::memset(request, 0, 2 * sizeof(*request));
  request[0].Info = par->vpp.In;
  request[0].Type = MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_SYSTEM_MEMORY;
  request[0].NumFrameMin = request[0].NumFrameSuggested = 2;
  request[1].Info = par->vpp.Out;
  request[1].Type = MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_SYSTEM_MEMORY;
  request[1].NumFrameMin = request[1].NumFrameSuggested = 1;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par) {
  Call call("MFXVideoVPP_Init", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!par) return MFX_ERR_NULL_PTR;
  if (s->vpp.initialized) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (const mfxStatus st = checkVppParams(par); st != MFX_ERR_NONE) return st;
  s->vpp.par = *par;
  s->vpp.initialized = true;
  registry().journal("MFXVideoVPP_Init");
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_Close(mfxSession session) {
  Call call("MFXVideoVPP_Close", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!s->vpp.initialized) return MFX_ERR_NOT_INITIALIZED;
  // Drops a second field that was never fetched and gives its input surface back.
  if (s->vpp.bobInput) unlockSurface(s->vpp.bobInput, "MFXVideoVPP_Close");
  s->vpp = Vpp{};
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_Reset(mfxSession session, mfxVideoParam* par) {
  Call call("MFXVideoVPP_Reset", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!s->vpp.initialized) return MFX_ERR_NOT_INITIALIZED;
  if (!par) return MFX_ERR_NULL_PTR;
  if (const mfxStatus st = checkVppParams(par); st != MFX_ERR_NONE) return st;
  // Unlocked before the pointer is cleared, since the pointer is the only record of which surface
  // is held.
  if (s->vpp.bobInput) unlockSurface(s->vpp.bobInput, "MFXVideoVPP_Reset");
  s->vpp.bobInput = nullptr;
  s->vpp.par = *par;
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  Call call("MFXVideoVPP_GetVideoParam", session);
  if (call.done()) return call.status();
  Session* s = call.session();
  if (!par) return MFX_ERR_NULL_PTR;
  if (!s->vpp.initialized) return MFX_ERR_NOT_INITIALIZED;
  *par = s->vpp.par;
  return MFX_ERR_NONE;
}

// Writes one progressive frame per call. Progressive input is copied and interlaced input is
// line-blended; with bob on, interlaced input takes two calls, the first returning
// MFX_ERR_MORE_SURFACE and the second delivering the other field from the surface kept in
// bobInput.
mfxStatus MFX_CDECL MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1* in, mfxFrameSurface1* out,
                                                 mfxExtVppAuxData* aux, mfxSyncPoint* syncp) {
  std::lock_guard<std::mutex> lock(mutex());
  mfxStatus st;
  if (syncp) *syncp = nullptr;
  if (injected("MFXVideoVPP_RunFrameVPPAsync", &st)) return st;
  Session* s = sessionOf(session, "MFXVideoVPP_RunFrameVPPAsync");
  if (!s) return MFX_ERR_INVALID_HANDLE;
  Vpp& v = s->vpp;
  if (!v.initialized) return MFX_ERR_NOT_INITIALIZED;
  if (!out || !syncp) return MFX_ERR_NULL_PTR;
  if (!planesOk(out) || (in && !planesOk(in))) {
    registry().misuse("RunFrameVPPAsync: surface without planes");
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  // A locked surface may be the decoder's reference or an input still waiting for its second
  // field, so writing to it would spoil a picture in use.
  if (out->Data.Locked) {
    registry().misuse("RunFrameVPPAsync: output surface is locked");
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  mfxFrameSurface1* src = in;
  int mode = -1;  // line blend
  bool more = false;
  // The surface passed as in is not used on this call, so the caller has to pass a new input again
  // on the next one.
  if (v.bobInput) {
    // The second field of the frame whose first field went out last time.
    src = v.bobInput;
    // The opposite of the choice made for the first field: bottom-first material went out as mode
    // 1 and now gets 0, other material went out as 0 and now gets 1.
    mode = (src->Info.PicStruct & MFX_PICSTRUCT_FIELD_BFF) ? 0 : 1;
    unlockSurface(src, "RunFrameVPPAsync");
    v.bobInput = nullptr;
  } else if (!in) {
    return MFX_ERR_MORE_DATA;
  } else if (in->Info.PicStruct & MFX_PICSTRUCT_PROGRESSIVE) {
    // Must be handled apart from deinterlaceSurface, where any negative mode means a line blend.
    mode = -2;  // copy
  } else if (settings().bob) {
    mode = (in->Info.PicStruct & MFX_PICSTRUCT_FIELD_BFF) ? 1 : 0;
    // Keeps the application from refilling the surface before its second field has been read.
    lockSurface(in);
    v.bobInput = in;
    more = true;
  }
  const mfxU16 pitch = out->Data.Pitch;
  if (mode == -2) {
    const uint32_t w = src->Info.CropW, h = src->Info.CropH;
    for (uint32_t r = 0; r < h; ++r)
      std::memcpy(out->Data.Y + size_t(r) * pitch, src->Data.Y + size_t(r) * src->Data.Pitch, w);
    for (uint32_t r = 0; r < h / 2; ++r)
      std::memcpy(out->Data.UV + size_t(r) * pitch, src->Data.UV + size_t(r) * src->Data.Pitch, w);
  } else {
    deinterlaceSurface(src, out, mode);
  }
  const mfxU16 outPic = MFX_PICSTRUCT_PROGRESSIVE;
  const mfxFrameInfo srcInfo = src->Info;
  out->Info = srcInfo;
  // Set after the whole Info was copied from the source, which would otherwise mark the output as
  // interlaced.
  out->Info.PicStruct = outPic;
  // Both bob outputs of one input carry the same time stamp and frame order.
  out->Data.TimeStamp = src->Data.TimeStamp;
  out->Data.FrameOrder = src->Data.FrameOrder;
  *syncp = newSync();
  // MFX_ERR_MORE_SURFACE comes with a valid output and sync point here; it asks for another call
  // with a further output surface.
  return more ? MFX_ERR_MORE_SURFACE : MFX_ERR_NONE;
}

#include "unsupported.inc"

// ---- control ----

void mfxsim_fail(const char* entry, uint32_t nth, int64_t result, int sticky) {
  registry().fail(entry ? entry : "", nth, result, sticky != 0);
}
void mfxsim_script(const char* entry, const int32_t* results, uint32_t count) {
  // Each result is armed for its own future call: {-1, 0} makes the next call return -1 and the
  // one after it return 0 without doing any work.
  for (uint32_t i = 0; i < count; ++i) registry().fail(entry ? entry : "", i + 1, results[i]);
}
void mfxsim_clear_failures(void) { registry().clear_failures(); }
// Open sessions and outstanding sync points survive, and sessions already open keep the
// implementation they were created with.
void mfxsim_reset(void) {
  std::lock_guard<std::mutex> lock(mutex());
  registry().reset();
  settings() = Settings{};
}
uint64_t mfxsim_count(const char* entry) { return registry().count(entry ? entry : ""); }
size_t mfxsim_journal_text(char* out, size_t cap) { return registry().journal_text(out, cap); }
uint64_t mfxsim_misuse_count(void) { return registry().misuse_count(); }
size_t mfxsim_last_misuse(char* out, size_t cap) { return simcommon::copy_out(registry().last_misuse(), out, cap); }
void mfxsim_set_implementation(int32_t impl) {
  std::lock_guard<std::mutex> lock(mutex());
  settings().impl = mfxIMPL(impl);
}
void mfxsim_set_version(uint16_t major, uint16_t minor) {
  std::lock_guard<std::mutex> lock(mutex());
  settings().major = major;
  settings().minor = minor;
}
void mfxsim_set_consume_one_frame(int on) {
  std::lock_guard<std::mutex> lock(mutex());
  settings().oneFrame = on != 0;
}
void mfxsim_set_vpp_bob(int on) {
  std::lock_guard<std::mutex> lock(mutex());
  settings().bob = on != 0;
}
uint32_t mfxsim_live_sessions(void) {
  std::lock_guard<std::mutex> lock(mutex());
  return uint32_t(sessions().size());
}
// Includes decoder frames that went to the VPP without being synced, until they expire, so the
// number stays at or below 4096.
uint32_t mfxsim_pending_syncpoints(void) {
  std::lock_guard<std::mutex> lock(mutex());
  return uint32_t(syncPoints().size());
}

}  // extern "C"
