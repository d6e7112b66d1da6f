// JPEG through GDI+: the encoder object's life is the GDI+ session that qv_init starts and
// qv_shutdown stops. The rectangle is wrapped in place as a 32bpp RGB bitmap (no copy) and
// saved into a memory stream.
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstring>
#include <vector>

#include "jpeg_encoder.h"

namespace qv::native {

namespace {

// Finds the JPEG codec by MIME type, since GDI+ selects encoders by CLSID. clsid is written only
// when the result is true.
bool findJpegEncoder(CLSID& clsid) {
  UINT count = 0, size = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) return false;
  // size counts bytes and covers the strings the entries point to as well as the entries, so it
  // cannot be replaced by count times the entry size.
  std::vector<BYTE> storage(size);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(storage.data());
  if (Gdiplus::GetImageEncoders(count, size, codecs) != Gdiplus::Ok) return false;
  for (UINT i = 0; i < count; ++i) {
    if (codecs[i].MimeType != nullptr && wcscmp(codecs[i].MimeType, L"image/jpeg") == 0) {
      clsid = codecs[i].Clsid;
      return true;
    }
  }
  return false;
}

// Releases the stream on every way out of encode, exceptions included; a stream that was never
// created stays null and is skipped.
struct StreamRelease {
  IStream* stream = nullptr;
  ~StreamRelease() {
    if (stream != nullptr) stream->Release();
  }
};

}  // namespace

JpegEncoder::JpegEncoder() noexcept {
  Gdiplus::GdiplusStartupInput input;  // version 1, no debug callback, thread and codecs on
  ULONG_PTR token = 0;
  // The session token doubles as _handle, so a failed start leaves it null: encode then refuses
  // and the destructor skips the shutdown.
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok && token != 0) {
    _handle = reinterpret_cast<void*>(token);
  }
}

JpegEncoder::~JpegEncoder() {
  if (_handle != nullptr) Gdiplus::GdiplusShutdown(reinterpret_cast<ULONG_PTR>(_handle));
}

bool JpegEncoder::encode(const uint8_t* pixels, int rowBytes, int x, int y, int width, int height,
                         int quality, std::vector<uint8_t>& out) noexcept {
  if (_handle == nullptr || pixels == nullptr || width <= 0 || height <= 0) return false;
  try {
    BYTE* first = const_cast<BYTE*>(pixels + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 4);
    // The bitmap reads the caller's memory directly, so pixels must stay valid until Save returns.
    // Passing the full image's rowBytes as stride steps over the pixels outside the rectangle.
    Gdiplus::Bitmap bitmap(width, height, rowBytes, PixelFormat32bppRGB, first);
    StreamRelease holder;
    // TRUE hands the memory block to the stream, whose last Release frees it; the bytes must be
    // copied out before holder goes.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &holder.stream) != S_OK) return false;
    CLSID clsid;
    if (!findJpegEncoder(clsid)) return false;

    Gdiplus::EncoderParameters parameters;
    ULONG value = static_cast<ULONG>(clampJpegQuality(quality));
    parameters.Count = 1;
    parameters.Parameter[0].Guid = Gdiplus::EncoderQuality;
    parameters.Parameter[0].Type = Gdiplus::EncoderParameterValueTypeLong;
    parameters.Parameter[0].NumberOfValues = 1;
    // Only the address is stored, so value has to outlive the Save call.
    parameters.Parameter[0].Value = &value;
    if (bitmap.Save(holder.stream, &clsid, &parameters) != Gdiplus::Ok) return false;

    HGLOBAL global = nullptr;
    if (GetHGlobalFromStream(holder.stream, &global) != S_OK) return false;
    const SIZE_T size = GlobalSize(global);
    const void* bytes = size != 0 ? GlobalLock(global) : nullptr;
    if (bytes == nullptr) return false;
    const auto* begin = static_cast<const uint8_t*>(bytes);
    bool ok = true;
    // Caught here rather than by the outer handler so that GlobalUnlock still runs when the vector
    // cannot grow.
    try {
      out.insert(out.end(), begin, begin + size);
    } catch (...) {
      ok = false;
    }
    GlobalUnlock(global);
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace qv::native
