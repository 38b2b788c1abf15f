// srt-road-mux: an H.264 elementary stream (Annex B) into an MPEG transport
// stream, the access units copied as they are.
//   srt-road-mux IN.h264 OUT.ts FPS
// A raw stream carries no timestamps and ffmpeg's stream copy cannot order
// B-frames, so each access unit's presentation time comes from decoding: the
// decoder gives the pictures back in display order, each tagged with the index
// of the unit it came from. Decode times follow the stream order, shifted by
// the largest reorder distance so that no unit is shown before it is decoded.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int fail(const char* what, int err = 0) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  if (err < 0) av_strerror(err, text, sizeof text);
  std::fprintf(stderr, "srt-road-mux: %s%s%s\n", what, err < 0 ? ": " : "", text);
  return 1;
}

struct Packets {
  std::vector<AVPacket*> list;
  ~Packets() {
    for (AVPacket*& p : list) av_packet_free(&p);
  }
};

// Receives what the decoder has ready; display[unit index] = display position.
int drain(AVCodecContext* dec, AVFrame* frame, std::vector<long>& display, long& shown) {
  for (;;) {
    int r = avcodec_receive_frame(dec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    const long unit = frame->pts;
    if (unit < 0 || unit >= static_cast<long>(display.size()) || display[unit] != -1) return AVERROR_INVALIDDATA;
    display[unit] = shown++;
    av_frame_unref(frame);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: srt-road-mux IN.h264 OUT.ts FPS\n");
    return 2;
  }
  const int fps = std::atoi(argv[3]);
  if (fps <= 0 || fps > 240) return fail("the frame rate must be 1 to 240");

  AVFormatContext* in = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "framerate", argv[3], 0);
  int r = avformat_open_input(&in, argv[1], av_find_input_format("h264"), &options);
  av_dict_free(&options);
  if (r < 0) return fail("cannot open the input", r);
  if ((r = avformat_find_stream_info(in, nullptr)) < 0) return fail("cannot read the input", r);
  if (in->nb_streams != 1 || in->streams[0]->codecpar->codec_id != AV_CODEC_ID_H264) return fail("not H.264");

  Packets units;
  for (;;) {
    AVPacket* p = av_packet_alloc();
    if (!p) return fail("out of memory");
    r = av_read_frame(in, p);
    if (r == AVERROR_EOF) {
      av_packet_free(&p);
      break;
    }
    if (r < 0) {
      av_packet_free(&p);
      return fail("cannot read an access unit", r);
    }
    units.list.push_back(p);
  }
  if (units.list.empty()) return fail("no access units");

  // Display order through the decoder.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  if (!dec || !frame) return fail("out of memory");
  avcodec_parameters_to_context(dec, in->streams[0]->codecpar);
  dec->thread_count = 1;
  if ((r = avcodec_open2(dec, codec, nullptr)) < 0) return fail("cannot open the decoder", r);
  std::vector<long> display(units.list.size(), -1);
  long shown = 0;
  for (std::size_t i = 0; i < units.list.size(); ++i) {
    AVPacket* p = av_packet_clone(units.list[i]);
    if (!p) return fail("out of memory");
    p->pts = p->dts = static_cast<long>(i);
    r = avcodec_send_packet(dec, p);
    av_packet_free(&p);
    if (r < 0) return fail("the decoder refused an access unit", r);
    if ((r = drain(dec, frame, display, shown)) < 0) return fail("decoding", r);
  }
  avcodec_send_packet(dec, nullptr);
  if ((r = drain(dec, frame, display, shown)) < 0) return fail("decoding", r);
  if (shown != static_cast<long>(units.list.size())) return fail("not every access unit gave a picture");
  long delay = 0;
  for (std::size_t i = 0; i < display.size(); ++i) delay = std::max(delay, static_cast<long>(i) - display[i]);

  AVFormatContext* out = nullptr;
  if ((r = avformat_alloc_output_context2(&out, nullptr, "mpegts", argv[2])) < 0) return fail("no muxer", r);
  AVStream* video = avformat_new_stream(out, nullptr);
  if (!video) return fail("out of memory");
  avcodec_parameters_copy(video->codecpar, in->streams[0]->codecpar);
  video->codecpar->codec_tag = 0;
  video->time_base = AVRational{1, fps};
  if ((r = avio_open(&out->pb, argv[2], AVIO_FLAG_WRITE)) < 0) return fail("cannot write the output", r);
  if ((r = avformat_write_header(out, nullptr)) < 0) return fail("cannot write the header", r);
  for (std::size_t i = 0; i < units.list.size(); ++i) {
    AVPacket* p = units.list[i];
    p->stream_index = video->index;
    p->dts = static_cast<long>(i);
    p->pts = display[i] + delay;
    p->duration = 1;
    av_packet_rescale_ts(p, AVRational{1, fps}, video->time_base);
    if ((r = av_write_frame(out, p)) < 0) return fail("cannot write an access unit", r);
  }
  if ((r = av_write_trailer(out)) < 0) return fail("cannot finish the output", r);
  avio_closep(&out->pb);
  std::printf("muxed %zu access units (%dx%d, %d fps, reorder delay %ld) into %s\n", units.list.size(),
              in->streams[0]->codecpar->width, in->streams[0]->codecpar->height, fps, delay, argv[2]);
  avformat_free_context(out);
  av_frame_free(&frame);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return 0;
}
