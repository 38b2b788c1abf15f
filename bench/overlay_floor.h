#pragma once
#include <cstdint>

// Reads a packed overlay (4 bytes per pixel) of width x height and the 4:2:0
// frame under it, and writes the frame, once each, in 32-pixel steps.
void overlayMemoryFloor(const uint8_t* overlay, uint32_t overlayStride, uint8_t* frame, uint32_t stride,
                        uint32_t width, uint32_t height);
