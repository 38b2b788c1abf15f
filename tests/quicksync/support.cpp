#include "support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace qsvtest {

// The thread starts waiting at once. It captures the text by copy, because callers pass
// temporaries that are gone when the constructor returns.
Watchdog::Watchdog(const std::string& what, int seconds) {
  t_ = std::thread([this, what, seconds] {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers spurious wakeups and the case where the guarded call finished before
    // the thread began to wait. The wait returns false only when the time is up with done_ still
    // unset.
    if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
      std::fprintf(stderr, "FAILED: %s did not return within %d s\n", what.c_str(), seconds);
      std::fflush(stderr);
      stopXvfb();  // its output would keep the test runner waiting
      // Leaves without destructors or exit handlers, which could block on whatever the stuck
      // thread holds.
      std::_Exit(3);
    }
  });
}

// Sets the flag under the lock, releases it so the woken thread can take it, and joins. The join
// has to come before the mutex and the condition variable are destroyed.
Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
  }
  cv_.notify_all();
  t_.join();
}

// ---- Xvfb ----

namespace {
// -1 while no server of ours runs, otherwise the pid of the child. startXvfb and stopXvfb both
// test it, so a repeated call does nothing.
pid_t gXvfb = -1;
std::string gDisplay;
}  // namespace

namespace {
// One Xvfb on the first free display it finds; the display it reports, and
// the pid it recorded in the display's lock file, or -1.
pid_t launchXvfb(std::string* display) {
  // Xvfb writes the number of the display it chose into this pipe, followed by a newline, once it
  // is ready.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Ends with the test binary, also when that one aborts (a sanitizer
    // report): a server left behind would hold the test runner's output.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The write end was opened without close-on-exec, so it stays open in Xvfb under the same
    // number.
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24", nullptr);
    // Reached only when exec failed. The exit closes the child's end of the pipe, and the parent
    // reads an empty number. _exit leaves the buffers and handlers copied from the parent alone.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and the read below would not end if the
  // child died without an answer.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // A failed fork can be checked this late because the pipe then has no writer, so the read
  // returned at once.
  if (pid < 0) return -1;
  // Xvfb servers started at the same moment can race for one display: the
  // server that answers on the display's socket must be ours.
  pid_t owner = -1;
  if (!number.empty()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + number;
    // The first byte of sun_path stays zero from the initialization, which is what marks an
    // abstract socket name on Linux.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // the abstract name libX11 tries first
    // An abstract name is delimited by the address length, not by a terminator, so the length must
    // be exact. For display 99 the name has 18 characters, which gives 2 + 1 + 18 = 21.
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ucred cred{};
    socklen_t credLen = sizeof(cred);
    // SO_PEERCRED reports the process that listens on the socket, so its pid tells whether our
    // child owns the display.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0)
      owner = cred.pid;
    if (fd >= 0) close(fd);
  }
  // Also taken when no number arrived, since owner is then still -1. The child is ended and reaped
  // before the caller tries again.
  if (owner != pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  *display = ":" + number;
  return pid;
}
}  // namespace

void startXvfb() {
  if (gXvfb > 0) return;
  // Servers that search for a free display at the same moment race for it;
  // the test processes take turns (the lock is released when Xvfb listens).
  const int lock = open("/tmp/qarvo-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) flock(lock, LOCK_EX);
  for (int attempt = 0; attempt < 8 && gXvfb <= 0; ++attempt) {
    gXvfb = launchXvfb(&gDisplay);
    // The pause grows from 50 ms to 400 ms, at most 1.8 s over the eight attempts.
    if (gXvfb <= 0) usleep(50000 * (attempt + 1));
  }
  if (lock >= 0) close(lock);
  if (gXvfb <= 0) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  // Set in this process after a successful start, so libraries that open the default display find
  // this server.
  setenv("DISPLAY", gDisplay.c_str(), 1);
}

// Waits for the child so that no zombie remains, then marks it as gone. gDisplay keeps its value.
void stopXvfb() {
  if (gXvfb <= 0) return;
  kill(gXvfb, SIGTERM);
  waitpid(gXvfb, nullptr, 0);
  gXvfb = -1;
}

std::string xvfbDisplay() { return gDisplay; }

void registerXvfbEnvironment() {
  class Environment : public testing::Environment {
   public:
    void SetUp() override {
      unsetenv("INTEL_MEDIA_RUNTIME");
      startXvfb();
    }
    void TearDown() override { stopXvfb(); }
  };
  // gtest takes ownership of the environment and deletes it itself.
  testing::AddGlobalTestEnvironment(new Environment);
}

// ---- stand-ins ----

namespace {
// RTLD_NOW reports unresolved symbols here instead of at a later call, and RTLD_LOCAL keeps the
// library's names from satisfying lookups of others. The handle is not closed, so bound pointers
// stay valid. Opening one file twice in a process gives the same copy, so the controls act on the
// state its other users see.
void* openLocal(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  return h;
}
// The function type comes from the field that receives the pointer. dlsym checks the name alone,
// so the field's declaration has to match the exported signature.
template <class F>
void bind(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!*fn) throw std::runtime_error(std::string("missing ") + name);
}
}  // namespace

MfxSim& mfx() {
  // The lambda runs on the first call. If a library or a name is missing it throws, and a later
  // call tries again, as for any static whose initialization failed.
  static MfxSim m = [] {
    MfxSim s{};
    void* lib = openLocal(QSV_MFX_RUNTIME);
    bind(lib, "mfxsim_fail", &s.fail);
    bind(lib, "mfxsim_script", &s.script);
    bind(lib, "mfxsim_clear_failures", &s.clear_failures);
    bind(lib, "mfxsim_reset", &s.reset);
    bind(lib, "mfxsim_count", &s.count);
    bind(lib, "mfxsim_journal_text", &s.journal_text);
    bind(lib, "mfxsim_misuse_count", &s.misuse_count);
    bind(lib, "mfxsim_last_misuse", &s.last_misuse);
    bind(lib, "mfxsim_set_implementation", &s.set_implementation);
    bind(lib, "mfxsim_set_version", &s.set_version);
    bind(lib, "mfxsim_set_consume_one_frame", &s.set_consume_one_frame);
    bind(lib, "mfxsim_set_vpp_bob", &s.set_vpp_bob);
    bind(lib, "mfxsim_live_sessions", &s.live_sessions);
    bind(lib, "mfxsim_pending_syncpoints", &s.pending_syncpoints);
    return s;
  }();
  return m;
}

// The first call, with no buffer, yields the length and the second fills the text in. A text of 5
// characters gets 6 bytes, one for the terminator, and is then cut back to 5.
std::string MfxSim::journal() const {
  std::string s(journal_text(nullptr, 0) + 1, '\0');
  s.resize(journal_text(s.data(), s.size()));
  return s;
}
std::string MfxSim::lastMisuse() const {
  std::string s(last_misuse(nullptr, 0) + 1, '\0');
  s.resize(last_misuse(s.data(), s.size()));
  return s;
}

VaSim& va() {
  static VaSim v = [] {
    VaSim s{};
    void* lib = openLocal(QSV_VA_DRIVER);
    bind(lib, "vasim_fail", &s.fail);
    bind(lib, "vasim_reset", &s.reset);
    bind(lib, "vasim_count", &s.count);
    bind(lib, "vasim_misuse_count", &s.misuse_count);
    bind(lib, "vasim_live_contexts", &s.live_contexts);
    return s;
  }();
  return v;
}

void resetStandIns() {
  mfx().reset();
  va().reset();
}

// ---- clips ----

namespace {

// A view into the buffer that was split. It is valid only as long as that vector lives and is not
// changed.
struct NalView {
  const uint8_t* p;
  size_t n;
};

// Splits at each 00 00 01. In 00 00 00 01 67 42 00 00 00 01 68 the second code is found at index
// 7, so the first unit spans 67 42 00 and is trimmed to 67 42. Empty input, or input without a
// start code, gives an empty list.
std::vector<NalView> splitAnnexB(const std::vector<uint8_t>& b) {
  std::vector<NalView> out;
  size_t i = 0, start = std::string::npos;
  auto close = [&](size_t end) {
    // Nothing is open before the first start code, so bytes ahead of it are dropped.
    if (start == std::string::npos) return;
    while (end > start && b[end - 1] == 0) --end;
    // The trimmed zeros belong to a four-byte start code or to padding, as a NAL unit does not end
    // in a zero byte. Empty units are left out, so callers may read p[0] without a check.
    if (end > start) out.push_back({&b[start], end - start});
  };
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      close(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  close(b.size());
  return out;
}

// Reads one unsigned Exp-Golomb number and moves the bit position past it. For the bits 00101 it
// counts two zeros, consumes the 1, reads 01 as 1 and returns 3 + 1 = 4. The limit of 31 zeros
// keeps the shift within 32 bits.
uint32_t readUe(const uint8_t* p, size_t n, size_t* bit) {
  int zeros = 0;
  auto get = [&]() -> uint32_t {
    // Past the end the reader delivers ones, which ends the search for the first 1 bit on
    // truncated data.
    if (*bit >= n * 8) return 1;
    const uint32_t v = (p[*bit / 8] >> (7 - *bit % 8)) & 1;
    ++*bit;
    return v;
  };
  while (get() == 0 && zeros < 31) ++zeros;
  uint32_t v = 0;
  for (int k = 0; k < zeros; ++k) v = (v << 1) | get();
  return (1u << zeros) - 1 + v;
}

// The first slice decides, and units ahead of it, such as SEI or parameter sets, are passed over.
// An access unit without a slice of type 1 or 5 gives None.
uint32_t frameTypeOf(const std::vector<uint8_t>& au) {
  for (const NalView& nal : splitAnnexB(au)) {
    const int type = nal.p[0] & 0x1F;
    if (type == 5) return PluginVideoFrameType_Key;
    if (type == 1) {
      // Skips the NAL header byte. The first number read is the slice's macroblock address, which
      // is not needed but has to be consumed to reach the slice type.
      size_t bit = 8;
      readUe(nal.p, nal.n, &bit);
      const uint32_t sliceType = readUe(nal.p, nal.n, &bit) % 5;
      return sliceType == 1 ? PluginVideoFrameType_B : sliceType == 2 ? PluginVideoFrameType_Key : PluginVideoFrameType_P;
    }
  }
  return PluginVideoFrameType_None;
}

// Draws a picture that changes with i, so lost, repeated or swapped frames show in a comparison,
// and the moving boxes give the encoder motion to code.
void fillPattern(AVFrame* f, int i) {
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x) {
      const int box = ((x - 4 * i) / 24 + y / 24) & 1;
      // Half of a value up to 255 plus 16 or 100 keeps luma between 16 and 227. Rows are addressed
      // through linesize, which may be larger than the width.
      f->data[0][y * f->linesize[0] + x] = uint8_t(((x + 2 * y + 5 * i) & 0xFF) / 2 + (box ? 100 : 16));
    }
  for (int y = 0; y < f->height / 2; ++y)
    for (int x = 0; x < f->width / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = uint8_t(64 + ((x + 3 * i) & 0x7F));
      f->data[2][y * f->linesize[2] + x] = uint8_t(192 - ((y + 2 * i) & 0x7F));
    }
}

}  // namespace

// Builds the avcC record for one SPS and one PPS. Profile, compatibility and level are copied from
// SPS bytes 1 to 3, with fallbacks when the SPS is too short. The low two bits of the fifth byte
// hold nls - 1, so 4 gives 0xFF; nls must be 1 to 4. 0xE1 is a count of one under three set bits.
std::vector<uint8_t> Clip::avcRecord(int nls) const {
  std::vector<uint8_t> r = {1, sps.size() > 1 ? sps[1] : uint8_t(100), sps.size() > 2 ? sps[2] : uint8_t(0),
                            sps.size() > 3 ? sps[3] : uint8_t(30), uint8_t(0xFC | (nls - 1)), 0xE1};
  // Lengths in the record are 16 bits, high byte first.
  r.push_back(uint8_t(sps.size() >> 8));
  r.push_back(uint8_t(sps.size()));
  r.insert(r.end(), sps.begin(), sps.end());
  r.push_back(1);
  r.push_back(uint8_t(pps.size() >> 8));
  r.push_back(uint8_t(pps.size()));
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

// Replaces the start codes by big-endian lengths of nls bytes. On false, out holds the units
// written so far and must not be used as a whole access unit.
bool Clip::lengthPrefixed(size_t i, int nls, std::vector<uint8_t>* out) const {
  out->clear();
  for (const NalView& nal : splitAnnexB(units[i].annexB)) {
    // Two bytes can describe at most 65535. For four bytes the test is skipped.
    if (nls < 4 && nal.n >= (size_t(1) << (8 * nls))) {
      // x264's version SEI does not fit a short prefix; it carries nothing
      // the decoder needs.
      if ((nal.p[0] & 0x1F) == 6) continue;
      return false;
    }
    // High byte first: a unit of 300 bytes with nls 2 gets 01 2C.
    for (int k = nls - 1; k >= 0; --k) out->push_back(uint8_t(nal.n >> (8 * k)));
    out->insert(out->end(), nal.p, nal.p + nal.n);
  }
  return true;
}

Clip makeClip(const ClipSpec& spec) {
  av_log_set_level(AV_LOG_ERROR);
  Clip clip;
  clip.spec = spec;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("libavcodec has no libx264");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = spec.width;
  c->height = spec.height;
  c->time_base = AVRational{1, spec.fps};
  c->framerate = AVRational{spec.fps, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = spec.gop;
  c->max_b_frames = spec.bframes;
  // With a single thread the encoded clip does not depend on the number of cores.
  c->thread_count = 1;
  if (spec.sarNum) c->sample_aspect_ratio = AVRational{spec.sarNum, spec.sarDen};
  // Moves SPS and PPS out of the stream into extradata. The search for the parameter sets further
  // down picks its source by the same setting.
  if (!spec.inBandHeaders) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // scenecut=0 stops x264 from adding key frames on content changes, so they stay at the gop
  // distance that tests count on. annexb=1 gives the start codes splitAnnexB looks for.
  std::string params = "scenecut=0:annexb=1";
  if (spec.aud) params += ":aud=1";
  if (spec.sliceMaxSize) params += ":slice-max-size=" + std::to_string(spec.sliceMaxSize);
  if (spec.interlaced) {
    c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    c->field_order = spec.interlaced == 1 ? AV_FIELD_TT : AV_FIELD_BB;
    params += spec.interlaced == 1 ? ":tff=1" : ":bff=1";
  }
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
  if (avcodec_open2(c, codec, nullptr) != 0) throw std::runtime_error("libx264 did not open");
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = spec.width;
  f->height = spec.height;
  av_frame_get_buffer(f, 32);
  AVPacket* pkt = av_packet_alloc();
  // Takes packets until the encoder wants more input or has ended. Units are therefore stored in
  // decoding order, and with B-frames their timestamps do not rise steadily.
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      AccessUnit au;
      au.annexB.assign(pkt->data, pkt->data + pkt->size);
      // The time base is one frame, so at 25 fps pts 5 becomes 200 ms. The division truncates: pts
      // 1 at 30 fps is 33 ms.
      au.ptsMs = pkt->pts * 1000 / spec.fps;
      au.frameType = frameTypeOf(au.annexB);
      clip.units.push_back(std::move(au));
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < spec.frames; ++i) {
    // The encoder may still hold a reference to the last picture; this gives the frame a buffer of
    // its own before it is overwritten.
    av_frame_make_writable(f);
    fillPattern(f, i);
    f->pts = i;
    f->interlaced_frame = spec.interlaced != 0;
    f->top_field_first = spec.interlaced == 1;
    avcodec_send_frame(c, f);
    drain();
  }
  // A null frame starts the flush, which brings out the pictures held back for B-frames and
  // lookahead.
  avcodec_send_frame(c, nullptr);
  drain();
  std::vector<uint8_t> headers =
      spec.inBandHeaders ? clip.units.front().annexB : std::vector<uint8_t>(c->extradata, c->extradata + c->extradata_size);
  // The first SPS and the first PPS are kept; later ones are ignored.
  for (const NalView& nal : splitAnnexB(headers)) {
    if ((nal.p[0] & 0x1F) == 7 && clip.sps.empty()) clip.sps.assign(nal.p, nal.p + nal.n);
    if ((nal.p[0] & 0x1F) == 8 && clip.pps.empty()) clip.pps.assign(nal.p, nal.p + nal.n);
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return clip;
}

// Decodes the clip in software and returns the frames in display order, in the planar layout the
// plug-in's frames have, so they can be compared byte by byte.
std::vector<Yv12Frame> referenceDecode(const Clip& clip) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  avcodec_open2(c, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  std::vector<Yv12Frame> out;
  auto receive = [&] {
    while (avcodec_receive_frame(c, f) == 0) {
      Yv12Frame y;
      y.width = uint32_t(f->width);
      y.height = uint32_t(f->height);
      y.timecodeMs = f->pts;
      y.interlaced = f->interlaced_frame;
      y.topFieldFirst = f->top_field_first;
      const uint32_t w = y.width, h = y.height;
      y.bytes.resize(size_t(w) * h * 3 / 2);
      // Copied row by row because the decoder's rows may carry padding that the packed result has
      // no room for.
      for (uint32_t r = 0; r < h; ++r) std::memcpy(&y.bytes[r * w], f->data[0] + r * f->linesize[0], w);
      // YV12 stores V before U, while libavcodec has U in data[1] and V in data[2]. At 320x240, V
      // starts at byte 76800 and U at 96000.
      uint8_t* v = &y.bytes[size_t(w) * h];
      uint8_t* u = v + size_t(w / 2) * (h / 2);
      for (uint32_t r = 0; r < h / 2; ++r) {
        std::memcpy(v + r * (w / 2), f->data[2] + r * f->linesize[2], w / 2);
        std::memcpy(u + r * (w / 2), f->data[1] + r * f->linesize[1], w / 2);
      }
      out.push_back(std::move(y));
      av_frame_unref(f);
    }
  };
  for (size_t i = 0; i < clip.units.size(); ++i) {
    std::vector<uint8_t> data;
    // Without in-band headers the decoder would not know the parameter sets, so they go ahead of
    // the first unit.
    if (i == 0 && !clip.spec.inBandHeaders) {
      for (const auto* ps : {&clip.sps, &clip.pps}) {
        data.insert(data.end(), {0, 0, 0, 1});
        data.insert(data.end(), ps->begin(), ps->end());
      }
    }
    data.insert(data.end(), clip.units[i].annexB.begin(), clip.units[i].annexB.end());
    // av_new_packet allocates the padding libavcodec may read beyond the data, which the vector
    // does not have.
    av_new_packet(pkt, int(data.size()));
    std::memcpy(pkt->data, data.data(), data.size());
    pkt->pts = clip.units[i].ptsMs;
    avcodec_send_packet(c, pkt);
    av_packet_unref(pkt);
    receive();
  }
  avcodec_send_packet(c, nullptr);
  receive();
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  return out;
}

// Averages each row with the one below, rounding up: 10 and 13 give 12. The last row is paired
// with itself and stays as it is. Size, timestamps and flags are copied from the input.
Yv12Frame lineBlend(const Yv12Frame& f) {
  Yv12Frame o = f;
  auto plane = [](const uint8_t* in, uint8_t* out, uint32_t w, uint32_t rows) {
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t a = in[y * w + x], b = in[(y + 1 < rows ? y + 1 : y) * w + x];
        out[y * w + x] = uint8_t((a + b + 1) >> 1);
      }
  };
  const uint32_t w = f.width, h = f.height;
  plane(f.bytes.data(), o.bytes.data(), w, h);
  plane(f.bytes.data() + w * h, o.bytes.data() + w * h, w / 2, h / 2);
  // The second chroma plane starts after the luma and a quarter of it, hence the factor 5/4.
  plane(f.bytes.data() + w * h * 5 / 4, o.bytes.data() + w * h * 5 / 4, w / 2, h / 2);
  return o;
}

// ---- the plug-in ----

Plugin::Plugin() : lib(QSV_PLUGIN) {
// One name yields the member, the function type and the exported symbol, so the three cannot drift
// apart.
#define QSV_BIND(name) name = lib.require<qarvoVideoDecoder_##name##_t>("qarvoVideoDecoder_" #name)
  QSV_BIND(getVersion);
  QSV_BIND(create);
  QSV_BIND(destroy);
  QSV_BIND(initialize);
  QSV_BIND(decodeCodecConfig);
  QSV_BIND(addFrame);
  QSV_BIND(decode);
  QSV_BIND(decode2);
  QSV_BIND(isFrameDone);
  QSV_BIND(getFrameRate);
  QSV_BIND(getDecodedFrameSize);
  QSV_BIND(getDecodedFrameType);
  QSV_BIND(getDecodedFrameTimecode);
  QSV_BIND(getDecodedFrameFrameFlags);
  QSV_BIND(getDecodedFrame);
  QSV_BIND(setDeinterlace);
  QSV_BIND(getDeinterlace);
  QSV_BIND(getParameterValueType);
  QSV_BIND(setParameterValueLong);
  QSV_BIND(getParameterValueLong);
#undef QSV_BIND
  // These four share one function type, which the macro's naming scheme cannot express.
  getFrameWidth = lib.require<qarvoVideoDecoder_getSize_t>("qarvoVideoDecoder_getFrameWidth");
  getFrameHeight = lib.require<qarvoVideoDecoder_getSize_t>("qarvoVideoDecoder_getFrameHeight");
  getDisplayWidth = lib.require<qarvoVideoDecoder_getSize_t>("qarvoVideoDecoder_getDisplayWidth");
  getDisplayHeight = lib.require<qarvoVideoDecoder_getSize_t>("qarvoVideoDecoder_getDisplayHeight");
}

Plugin& plugin() {
  static Plugin p;
  return p;
}

// Takes one frame out of the plug-in and checks that the separate getters agree with what
// getDecodedFrame returns. False means that no frame was waiting.
bool readOne(PluginVideoHandle h, uint32_t w, uint32_t height, Yv12Frame* f) {
  Plugin& p = plugin();
  int32_t fw = -1, fh = -1, dw = -1, dh = -1;
  p.getDecodedFrameSize(h, &fw, &fh, &dw, &dh);
  // The width was preset to -1, so an untouched or negative value means there is nothing to read.
  if (fw < 0) return false;
  // The getters have to be called before getDecodedFrame, while the frame they describe is still
  // the next one to be taken.
  f->timecode90k = p.getDecodedFrameTimecode(h);
  const uint32_t queriedType = p.getDecodedFrameType(h);
  const int64_t queriedFlags = p.getDecodedFrameFrameFlags(h);
  f->width = w;
  f->height = height;
  // The filler makes bytes the plug-in did not write stand out in a comparison.
  f->bytes.assign(size_t(w) * height * 3 / 2, 0xEE);
  // Width and height go in as the size of the buffer and come back as the display size.
  uint32_t ioW = w, ioH = height, type = 99;
  int64_t flags = -1, tc = -1;
  p.getDecodedFrame(h, f->bytes.data(), w, &ioW, &ioH, &type, &flags, &tc);
  f->displayWidth = ioW;
  f->displayHeight = ioH;
  f->frameType = type;
  f->flags = flags;
  f->timecodeMs = tc;
  EXPECT_EQ(queriedType, type);
  EXPECT_EQ(queriedFlags, flags);
  // The timecode counts in 90 kHz units, 90 to a millisecond: 3000 becomes 33.
  EXPECT_EQ(f->timecode90k / 90, tc);
  EXPECT_EQ(uint32_t(dw), ioW);
  EXPECT_EQ(uint32_t(dh), ioH);
  return true;
}

void readFrames(PluginVideoHandle h, uint32_t w, uint32_t height, std::vector<Yv12Frame>* out) {
  Yv12Frame f;
  while (readOne(h, w, height, &f)) out->push_back(std::move(f));
}

// Runs a clip through a new instance and returns the frames with the status of each setup step. A
// failed initialize or configuration is recorded and the decode still runs, so the caller has to
// look at the statuses.
DecodeResult decodeClip(const Clip& clip, const DecodeOptions& opt) {
  Plugin& p = plugin();
  DecodeResult r;
  PluginVideoHandle h = nullptr;
  r.createStatus = p.create(&h);
  if (!h) return r;
  p.setDeinterlace(h, opt.deinterlace);
  r.initStatus = p.initialize(h);
  const std::vector<uint8_t> record = clip.avcRecord(clip.spec.nalLengthSize);
  r.configStatus = p.decodeCodecConfig(h, record.data(), 0, uint32_t(record.size()));
  const uint32_t w = uint32_t(clip.spec.width), hgt = uint32_t(clip.spec.height);
  // With a lag, frames are read only every readLag + 1 rounds, so several
  // wait in the plug-in at once.
  auto collect = [&](bool) { readFrames(h, w, hgt, &r.frames); };
  // Sized once for the clip, so the bytes passed to addFrame stay in place until the instance is
  // destroyed.
  std::vector<std::vector<uint8_t>> buffers(clip.units.size());
  size_t next = 0;
  uint32_t rounds = 0;
  while (next < clip.units.size()) {
    for (int k = 0; k < opt.unitsPerRound && next < clip.units.size(); ++k, ++next) {
      if (!clip.lengthPrefixed(next, clip.spec.nalLengthSize, &buffers[next])) throw std::runtime_error("unit too long");
      p.addFrame(h, buffers[next].data(), 0, uint32_t(buffers[next].size()), clip.units[next].ptsMs,
                 clip.units[next].frameType);
      r.unitsIn++;
    }
    ++rounds;
    for (int guard = 0; guard < 64; ++guard) {
      uint32_t flags = 0;
      p.decode(h, &flags);
      // With a readLag of 2, frames are read in rounds 3, 6, 9 and so on. The others wait for a
      // later round or the flush.
      if ((flags & 0x06) && (!opt.readLag || rounds % (opt.readLag + 1) == 0)) collect(false);
      if (flags & 0x01) break;
    }
  }
  // One more decode call with no new unit, to try the step between the last input and the flush.
  if (opt.decodeBeforeFlush) {
    uint32_t flags = 0;
    p.decode(h, &flags);
    collect(true);
  }
  for (int guard = 0; guard < 256; ++guard) {
    uint32_t flags = 0;
    p.decode2(h, &flags, true);
    const size_t before = r.frames.size();
    collect(true);
    // Ends when a flush call asks for input and brought no frame. The bound of 256 covers a
    // plug-in that does not get there.
    if (r.frames.size() == before && (flags & 0x01)) break;
  }
  collect(true);
  p.destroy(h);
  return r;
}

}  // namespace qsvtest
