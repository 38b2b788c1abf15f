// Writes planar 4:2:0 frames as a YUV4MPEG2 file that ffmpeg and players open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qarvo::host {

class Y4mWriter {
 public:
  // Throws std::runtime_error when the file cannot be created.
  Y4mWriter(const std::string& path, int width, int height, int fpsNum, int fpsDen);
  ~Y4mWriter();
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  // Planes in Y, Cb, Cr order, each with its own stride.
  void writeFrame(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int cStride);

 private:
  std::FILE* file_ = nullptr;
  int width_, height_;
};

}  // namespace qarvo::host
