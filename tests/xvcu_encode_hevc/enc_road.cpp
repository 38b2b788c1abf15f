// The U30 encoding road's tool: raw NV12 frames on standard input (a clip
// that ffmpeg generates) through vcu-encoder on the card stand-in, the
// access units written to a file in start-code form.
//   xvcu-enc-road h264|hevc <out> <width>x<height> <fps> [--bframes N] [--lookahead N]
// The stand-in's install tree is XILINX_ROOT_DIR; the tool defines the
// card's reservation 1 as the resource manager's owner would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "enc_test_support.h"
#include "u30sim/control.h"

// Exit status 2 means bad arguments or environment, 1 a failure in the encoder or a wrong number
// of units, and 0 a complete run.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s h264|hevc <out> <width>x<height> <fps> [--bframes N] [--lookahead N]\n", argv[0]);
    return 2;
  }
  const bool hevc = std::strcmp(argv[1], "hevc") == 0;
  int width = 0, height = 0;
  if (std::sscanf(argv[3], "%dx%d", &width, &height) != 2) return 2;
  const int fps = std::atoi(argv[4]);
  int bframes = 0, lookahead = 0;
  // Options are read as name and value pairs, and the `i + 1 < argc` bound keeps the value's index
  // inside argv.
  for (int i = 5; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bframes") == 0) bframes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--lookahead") == 0) lookahead = std::atoi(argv[i + 1]);
  }
  const char* root = std::getenv("XILINX_ROOT_DIR");
  if (root == nullptr) {
    std::fprintf(stderr, "XILINX_ROOT_DIR names no install tree\n");
    return 2;
  }
  u30sim_xrm_define_reservation(1, (std::string(root) + "/xclbins/transcode.xclbin").c_str(), 0);

  xvcu_encode_param p = enc_test::valid_param(hevc, width, height);
  p.control_rate = 2;  // VBR
  p.bit_rate = 4000000;
  p.max_bitrate = 8000000;
  p.b_frames = bframes;
  p.lookahead_depth = lookahead;
  p.gop_size = 60;
  p.framerate = {fps, 1};
  p.colorspace = bt_709;

  xvcu_encode_api* api = nullptr;
  xvcu_enc_create_api(&api);
  int32_t status = api->xvcu_encode_init(api, &p);
  if (status != 0) {
    std::fprintf(stderr, "xvcu_encode_init failed: %d\n", status);
    xvcu_enc_destroy_api(api);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  // Rows are padded up to a multiple of 256 bytes: a width of 1920 gives 2048, and 256 stays 256.
  // NV12 chroma interleaves U and V, so it has the same stride and half the rows.
  const int stride = (width + 255) / 256 * 256;
  std::vector<uint8_t> luma(static_cast<size_t>(stride) * height), chroma(static_cast<size_t>(stride) * height / 2);
  std::vector<uint8_t> row(static_cast<size_t>(width));
  long frames = 0, units = 0, keys = 0;
  // An empty result is not an error here: the encoder may take a frame and give nothing back yet,
  // so `units` can lag behind `frames` until the flush.
  auto write = [&](const xvcu_nal& nal) {
    if (nal.size <= 0) return;
    out.write(reinterpret_cast<const char*>(nal.data), nal.size);
    ++units;
    keys += nal.is_key_frame ? 1 : 0;
  };
  bool ok = true;
  while (ok) {
    // Input rows are packed without padding, first the luma rows and then half as many chroma
    // rows, 1620 in all for a height of 1080. Each is read into `row` and copied to its padded
    // place.
    for (int r = 0; r < height + height / 2 && ok; ++r) {
      // A short read ends the input. A frame cut off partway is dropped, since the loop is left
      // before anything is encoded.
      if (std::fread(row.data(), 1, row.size(), stdin) != row.size()) ok = false;
      uint8_t* dst = r < height ? &luma[static_cast<size_t>(r) * stride] : &chroma[static_cast<size_t>(r - height) * stride];
      if (ok) std::memcpy(dst, row.data(), row.size());
    }
    if (!ok) break;
    xvcu_video_buffer buf{};
    buf.info = {width, height, 8, yuv_nv12, {fps, 1}};
    // Times are in units of 1/90000 second, so 25 fps steps by 3600. Working from the frame count
    // keeps rounding from adding up.
    buf.pts = frames * 90000 / fps;
    buf.data[0] = luma.data();
    buf.data[1] = chroma.data();
    buf.linesize[0] = buf.linesize[1] = stride;
    xvcu_nal nal{};
    status = api->xvcu_encode(api, &buf, &nal);
    if (status != 0) {
      std::fprintf(stderr, "xvcu_encode failed at frame %ld: %d\n", frames, status);
      break;
    }
    ++frames;
    write(nal);
  }
  // A null buffer asks for the units still held, one per call, until an empty one marks the end.
  // The limit of 1000 stops the loop if that never comes, and a failed encode skips the flush.
  for (int i = 0; status == 0 && i < 1000; ++i) {
    xvcu_nal nal{};
    status = api->xvcu_encode(api, nullptr, &nal);
    if (nal.size == 0) break;
    write(nal);
  }
  api->xvcu_encode_close(api);
  xvcu_enc_destroy_api(api);
  std::printf("%ld frames in, %ld units out, %ld key frames\n", frames, units, keys);
  // Every frame must have given exactly one unit, so a lost or extra unit fails the run even when
  // each call succeeded.
  return status == 0 && units == frames ? 0 : 1;
}
