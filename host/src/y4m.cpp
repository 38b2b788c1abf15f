/*
 * Writes raw 4:2:0 pictures as a YUV4MPEG2 file: one header at construction, then a FRAME marker
 * and the three planes, row by row, for each picture. Rows are written without their stride
 * padding, and the destructor closes the file.
 */
#include "qarvo/host/y4m.h"

#include <stdexcept>

namespace qarvo::host {

Y4mWriter::Y4mWriter(const std::string& path, int width, int height, int fpsNum, int fpsDen)
    : width_(width), height_(height) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::runtime_error("cannot create " + path);
  std::fprintf(file_, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n", width, height, fpsNum, fpsDen);
}

Y4mWriter::~Y4mWriter() {
  if (file_) std::fclose(file_);
}

void Y4mWriter::writeFrame(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr,
                           int cStride) {
  std::fputs("FRAME\n", file_);
  for (int r = 0; r < height_; ++r) std::fwrite(y + static_cast<size_t>(r) * yStride, 1, width_, file_);
  // Odd sizes round up, so a width of 5 has 3 chroma columns.
  const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
  for (int r = 0; r < ch; ++r) std::fwrite(cb + static_cast<size_t>(r) * cStride, 1, cw, file_);
  for (int r = 0; r < ch; ++r) std::fwrite(cr + static_cast<size_t>(r) * cStride, 1, cw, file_);
}

}  // namespace qarvo::host
