// Downscaling by area averaging: every destination pixel is the mean of the source pixels
// its box covers, so text stays legible instead of aliasing.
#pragma once

#include <cstdint>

namespace qv::native {

// src: srcWidth x srcHeight pixels, srcRowBytes apart; dst: dstWidth x dstHeight with rows of
// dstWidth * 4 bytes. All four bytes of a pixel are averaged. dst sizes must not exceed src.
void areaScaleBgra(const uint8_t* src, int srcWidth, int srcHeight, int srcRowBytes,
                   uint8_t* dst, int dstWidth, int dstHeight);

}  // namespace qv::native
