// One process-wide OpenH264 encoder (BGRA in) and decoder (RGBA or BGRA out).
#include <cstring>
#include <memory>
#include <vector>

#include "color_convert.h"
#include "h264_state.h"
#include "native_state.h"
#include "openh264_loader.h"
#include "quorvan_native.h"

namespace qv::native {

namespace {

constexpr int64_t kTimestampStepMs = 33;

struct EncoderCloser {
  void operator()(ISVCEncoder* encoder) const noexcept {
    encoder->Uninitialize();
    if (const OpenH264Api* api = loadOpenH264()) api->destroyEncoder(encoder);
  }
};
struct DecoderCloser {
  void operator()(ISVCDecoder* decoder) const noexcept {
    decoder->Uninitialize();
    if (const OpenH264Api* api = loadOpenH264()) api->destroyDecoder(decoder);
  }
};

struct H264State {
  std::unique_ptr<ISVCEncoder, EncoderCloser> encoder;
  int encoderWidth = 0;
  int encoderHeight = 0;
  int openedBitrate = 0;
  int openedFrameRate = 0;
  std::vector<uint8_t> staging;  // I420 handed to the encoder, sized at open
  int64_t timestamp = 0;         // never reset
  std::unique_ptr<ISVCDecoder, DecoderCloser> decoder;
  int configuredBitrate = 2500;
  int configuredFrameRate = 15;
};

H264State& h264() noexcept {
#ifdef _WIN32
  // Never destroyed: codec instances close only through the close calls, never at unload under
  // the loader lock (see releaseAtUnload).
  static H264State* const state = new H264State;
  return *state;
#else
  // No loader lock here: the state goes with the library.
  static H264State state;
  return state;
#endif
}

int openEncoder(int width, int height, int frameRate, int bitrateKbps) noexcept {
  const OpenH264Api* api = loadOpenH264();
  if (api == nullptr) return -1;
  auto& s = h264();
  s.encoder.reset();
  s.openedBitrate = s.openedFrameRate = 0;
  ISVCEncoder* created = nullptr;
  if (api->createEncoder(&created) != 0 || created == nullptr) return -2;
  s.encoder.reset(created);

  SEncParamBase param{};
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = static_cast<int>(static_cast<uint32_t>(bitrateKbps) * 1000u);
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(frameRate);
  if (s.encoder->Initialize(&param) != 0) return -3;
  int format = videoFormatI420;
  s.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  try {
    s.staging.resize(static_cast<size_t>(static_cast<int64_t>(width) * height * 3 / 2));
  } catch (...) {
    s.encoder.reset();
    return -3;
  }
  s.encoderWidth = width;
  s.encoderHeight = height;
  s.openedBitrate = bitrateKbps;
  s.openedFrameRate = frameRate;
  return 0;
}

int encodeFrame(const uint8_t* bgra, int width, int height, bool force, uint8_t** out,
                int* length, int* keyFrame) noexcept {
  auto& s = h264();
  if (!s.encoder || out == nullptr || length == nullptr || bgra == nullptr) return -1;
  if (width != s.encoderWidth || height != s.encoderHeight) return -2;
  *out = nullptr;
  *length = 0;
  if (keyFrame != nullptr) *keyFrame = 0;

  uint8_t* y = s.staging.data();
  uint8_t* u = y + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  bgraToI420(bgra, width, height, y, u, v);

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = width;
  picture.iStride[1] = picture.iStride[2] = width / 2;
  picture.pData[0] = y;
  picture.pData[1] = u;
  picture.pData[2] = v;
  picture.iPicWidth = width;
  picture.iPicHeight = height;
  picture.uiTimeStamp = s.timestamp;
  s.timestamp += kTimestampStepMs;

  if (force) s.encoder->ForceIntraFrame(true, -1);
  SFrameBSInfo info{};
  if (s.encoder->EncodeFrame(&picture, &info) != 0) return -3;
  if (info.eFrameType == videoFrameTypeSkip) return 1;
  if (keyFrame != nullptr) {
    *keyFrame = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI ? 1 : 0;
  }
  if (info.iLayerNum <= 0) return 1;

  int64_t total = 0;
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& l = info.sLayerInfo[layer];
    for (int n = 0; n < l.iNalCount; ++n) total += l.pNalLengthInByte[n];
  }
  if (total <= 0) return 1;
  if (total > INT32_MAX) return -3;
  MallocBuffer buffer = mallocBuffer(static_cast<size_t>(total));
  if (!buffer) return -4;
  size_t at = 0;
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& l = info.sLayerInfo[layer];
    size_t bytes = 0;
    for (int n = 0; n < l.iNalCount; ++n) bytes += static_cast<size_t>(l.pNalLengthInByte[n]);
    std::memcpy(buffer.get() + at, l.pBsBuf, bytes);
    at += bytes;
  }
  *length = static_cast<int>(total);
  *out = buffer.release();
  return 0;
}

// One access unit through the open decoder: 0 with the planes of a picture (valid until the
// next call), otherwise the decode functions' status.
struct DecodedPicture {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  int strideY = 0;
  int strideC = 0;
  int width = 0;
  int height = 0;
};

int decodeAccessUnit(ISVCDecoder* decoder, const uint8_t* data, int length,
                     DecodedPicture& picture) noexcept {
  if (decoder == nullptr) return -1;
  // Bytes that are not there are a decoding error, not something to hand to the codec.
  if (length < 0 || (data == nullptr && length != 0)) return -2;
  SBufferInfo info{};
  if (decoder->DecodeFrameNoDelay(data, length, picture.planes, &info) != dsErrorFree) return -2;
  if (info.iBufferStatus != 1) return 1;
  picture.width = info.UsrData.sSystemBuffer.iWidth;
  picture.height = info.UsrData.sSystemBuffer.iHeight;
  picture.strideY = info.UsrData.sSystemBuffer.iStride[0];
  picture.strideC = info.UsrData.sSystemBuffer.iStride[1];
  if (picture.width <= 0 || picture.height <= 0) return -3;
  if (picture.planes[0] == nullptr || picture.planes[1] == nullptr || picture.planes[2] == nullptr) return -2;
  return 0;
}

int decodeAccessUnit(const uint8_t* data, int length, DecodedPicture& picture) noexcept {
  return decodeAccessUnit(h264().decoder.get(), data, length, picture);
}

// A new decoder set up for one Annex B stream; 0, or the open call's failure code.
int makeDecoder(std::unique_ptr<ISVCDecoder, DecoderCloser>& decoder) noexcept {
  const OpenH264Api* api = loadOpenH264();
  if (api == nullptr) return -1;
  decoder.reset();
  ISVCDecoder* created = nullptr;
  if (api->createDecoder(&created) != 0 || created == nullptr) return -2;
  decoder.reset(created);
  SDecodingParam param{};
  param.pFileNameRestructed = nullptr;
  param.uiCpuLoad = 0;
  param.uiTargetDqLayer = 0;
  param.eEcActiveIdc = ERROR_CON_SLICE_COPY;
  param.bParseOnly = false;
  param.sVideoProperty.size = 0;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  return decoder->Initialize(&param) != 0 ? -3 : 0;
}

#ifndef QV_NATIVE_BASE_EXPORTS_ONLY
// The picture as B, G, R, 255 into `pixels` when it fits, else into a buffer handed out.
int decodeInto(ISVCDecoder* decoder, const uint8_t* data, int length, uint8_t* pixels,
               int64_t capacity, uint8_t** allocated, int* width, int* height) noexcept {
  if (decoder == nullptr || allocated == nullptr) return -1;
  *allocated = nullptr;
  DecodedPicture picture;
  const int status = decodeAccessUnit(decoder, data, length, picture);
  if (status != 0) return status;
  const int64_t bytes = static_cast<int64_t>(picture.width) * picture.height * 4;
  uint8_t* out = pixels;
  if (pixels == nullptr || capacity < bytes) {
    MallocBuffer fresh = mallocBuffer(static_cast<size_t>(bytes));
    if (!fresh) return -4;
    out = *allocated = fresh.release();
  }
  i420ToBgra(picture.planes[0], picture.strideY, picture.planes[1], picture.planes[2], picture.strideC,
             picture.width, picture.height, out);
  if (width != nullptr) *width = picture.width;
  if (height != nullptr) *height = picture.height;
  return 0;
}
#endif

}  // namespace

size_t h264StagingSize() noexcept { return h264().staging.size(); }

void releaseAtUnload() noexcept { std::vector<uint8_t>().swap(h264().staging); }
int64_t h264NextTimestamp() noexcept { return h264().timestamp; }
int h264EncoderBitrate() noexcept { return h264().encoder ? h264().openedBitrate : 0; }
int h264EncoderFrameRate() noexcept { return h264().encoder ? h264().openedFrameRate : 0; }

}  // namespace qv::native

using namespace qv::native;

extern "C" {

QV_API int QV_CALL qv_h264_enc_open(int width, int height, int frameRate,
                                    int bitrateKbps) noexcept {
  return openEncoder(width, height, frameRate, bitrateKbps);
}

QV_API int QV_CALL qv_h264_enc_encode(const uint8_t* bgra, int width, int height,
                                      int forceKeyFrame, uint8_t** out, int* length) noexcept {
  return encodeFrame(bgra, width, height, forceKeyFrame != 0, out, length, nullptr);
}

QV_API void QV_CALL qv_h264_enc_close(void) noexcept { h264().encoder.reset(); }

QV_API int QV_CALL qv_h264_dec_open(void) noexcept { return makeDecoder(h264().decoder); }

QV_API int QV_CALL qv_h264_dec_decode(const uint8_t* data, int length, uint8_t** rgba,
                                      int* width, int* height) noexcept {
  if (!h264().decoder || rgba == nullptr) return -1;
  *rgba = nullptr;
  DecodedPicture picture;
  const int status = decodeAccessUnit(data, length, picture);
  if (status != 0) return status;
  MallocBuffer out = mallocBuffer(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4);
  if (!out) return -4;
  i420ToRgba(picture.planes[0], picture.strideY, picture.planes[1], picture.planes[2], picture.strideC,
             picture.width, picture.height, out.get());
  *rgba = out.release();
  if (width != nullptr) *width = picture.width;
  if (height != nullptr) *height = picture.height;
  return 0;
}

// A build with only the base exports stands in for a library without our additions.
#ifndef QV_NATIVE_BASE_EXPORTS_ONLY
QV_API int QV_CALL qv_h264_dec_decode_into(const uint8_t* data, int length, uint8_t* pixels,
                                           int64_t capacity, uint8_t** allocated, int* width,
                                           int* height) noexcept {
  return decodeInto(h264().decoder.get(), data, length, pixels, capacity, allocated, width, height);
}

QV_API int QV_CALL qv_h264_dec_advance(const uint8_t* data, int length) noexcept {
  if (!h264().decoder) return -1;
  // The decoder's state moves on; the picture stays in its planes, never converted.
  DecodedPicture picture;
  return decodeAccessUnit(data, length, picture);
}

QV_API qv_h264_decoder* QV_CALL qv_h264_dec_create(void) noexcept {
  // Each handle owns its decoder: nothing is shared with the process-wide one or other handles.
  std::unique_ptr<ISVCDecoder, DecoderCloser> decoder;
  if (makeDecoder(decoder) != 0) return nullptr;
  return reinterpret_cast<qv_h264_decoder*>(decoder.release());
}

QV_API int QV_CALL qv_h264_dec_decode_into_h(qv_h264_decoder* decoder, const uint8_t* data,
                                             int length, uint8_t* pixels, int64_t capacity,
                                             uint8_t** allocated, int* width,
                                             int* height) noexcept {
  return decodeInto(reinterpret_cast<ISVCDecoder*>(decoder), data, length, pixels, capacity,
                    allocated, width, height);
}

QV_API int QV_CALL qv_h264_dec_advance_h(qv_h264_decoder* decoder, const uint8_t* data,
                                         int length) noexcept {
  DecodedPicture picture;
  return decodeAccessUnit(reinterpret_cast<ISVCDecoder*>(decoder), data, length, picture);
}

QV_API void QV_CALL qv_h264_dec_close_h(qv_h264_decoder* decoder) noexcept {
  if (decoder != nullptr) DecoderCloser{}(reinterpret_cast<ISVCDecoder*>(decoder));
}
#endif

QV_API void QV_CALL qv_h264_dec_close(void) noexcept { h264().decoder.reset(); }

QV_API int QV_CALL qv_capture_h264(int forceKeyFrame, uint8_t** out, int* length, int* width,
                                   int* height, int* keyFrame) noexcept {
  if (out == nullptr || length == nullptr) return -1;
  std::optional<BgraImage> image = grabSelectedMonitor();
  if (!image) return -2;
  if (width != nullptr) *width = image->width;
  if (height != nullptr) *height = image->height;
  auto& s = h264();
  bool force = forceKeyFrame != 0;
  if (!s.encoder || s.encoderWidth != image->width || s.encoderHeight != image->height) {
    if (openEncoder(image->width, image->height, s.configuredFrameRate, s.configuredBitrate) != 0) {
      return -3;
    }
    force = true;  // a new stream starts with an IDR picture
  }
  return encodeFrame(image->pixels.get(), image->width, image->height, force, out, length,
                     keyFrame);
}

QV_API void QV_CALL qv_h264_config(int bitrateKbps, int frameRate) noexcept {
  if (bitrateKbps > 0) h264().configuredBitrate = bitrateKbps;
  if (frameRate > 0) h264().configuredFrameRate = frameRate;
}

}  // extern "C"
