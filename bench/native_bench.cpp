// Per-frame costs of the native library at the display's size (1920 x 1080 under
// scripts/bench), each beside a reference measured in the same run:
//   grab            vs ffmpeg -f x11grab on the same display
//   differencing    vs memcmp of two frames
//   JPEG q75        vs libjpeg-turbo's own tjCompress2 of the same image
//   conversions     vs the scalar formulas
//   H.264 decode    vs ffmpeg's single-thread decode of the same stream
// Usage: native_bench [work folder for the stream files] [grab]   ("grab": the grab rows only)
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "color_convert.h"
#include "jpeg_encoder.h"
#include "native_state.h"
#include "openh264_loader.h"
#include "quorvan_native.h"
#include "tile_diff.h"

using namespace qv::native;
using Clock = std::chrono::steady_clock;

namespace {

// Median over 7 batches of the time per call, in milliseconds; a batch lasts about 0.1 s.
double measure(const std::function<void()>& fn) {
  // The second, timed call sizes the batches: a 2 ms function gives 0.1 / 0.002 = 50 calls per
  // batch, and one slower than 0.1 s still gets one. The 1e-7 floor avoids dividing by zero when
  // the clock sees no time pass, and caps a batch at about a million calls.
  fn();  // warm caches and lazy set-up
  const auto t0 = Clock::now();
  fn();
  const double once = std::chrono::duration<double>(Clock::now() - t0).count();
  const int per = std::max(1, static_cast<int>(0.1 / std::max(once, 1e-7)));
  std::vector<double> batches;
  for (int b = 0; b < 7; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < per; ++i) fn();
    batches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / per);
  }
  std::sort(batches.begin(), batches.end());
  // Index 3 of the 7 sorted batches, so up to three disturbed batches cannot become the result.
  return batches[batches.size() / 2];
}

// Wall time of a shell command, process start-up included. Any non-zero status gives -1, so
// callers must test for a negative value before using the result.
double wallSeconds(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Per-frame time of an ffmpeg command run for `many` and for `few` frames (start-up cancels).
double ffmpegPerFrame(const std::function<std::string(int)>& command, int few, int many) {
  // Both runs pay the same start-up, so their difference holds only the extra frames. With 50 and
  // 550 frames taking 0.3 s and 1.3 s, that is 1.0 s * 1000 / 500 = 2 ms per frame. `many` must be
  // larger than `few`.
  std::vector<double> diffs;
  for (int round = 0; round < 3; ++round) {
    const double a = wallSeconds(command(few));
    const double b = wallSeconds(command(many));
    // One failed run drops the whole measurement. A reference of -1 prints a ratio of 0.00 and
    // fails any "<=" target, because our times are positive.
    if (a < 0 || b < 0) return -1;
    diffs.push_back((b - a) * 1000.0 / (many - few));
  }
  std::sort(diffs.begin(), diffs.end());
  return diffs[1];
}

// One line of the report; both times are milliseconds per frame. `pass` is looked at only when
// `target` has text, so reported-only rows can set it to true freely.
struct Row {
  std::string what;
  double ours;
  std::string reference;
  double theirs;
  std::string target;  // empty: reported only
  bool pass;
};

void print(const std::vector<Row>& rows, int w, int h) {
  std::printf("\nnative library, %d x %d per frame (ms, median)\n", w, h);
  std::printf("%-34s %9s  %-40s %9s %7s  %s\n", "what", "ours", "reference", "ref", "ratio", "target");
  for (const Row& r : rows) {
    // A row without a reference passes 0 and a failed ffmpeg run gives -1; both show a ratio of 0
    // instead of a division by zero or a negative figure.
    const double ratio = r.theirs > 0 ? r.ours / r.theirs : 0;
    std::printf("%-34s %9.3f  %-40s %9.3f %7.2f  %s%s\n", r.what.c_str(), r.ours, r.reference.c_str(),
                r.theirs, ratio, r.target.c_str(),
                r.target.empty() ? "" : (r.pass ? "  ok" : "  MISSED"));
  }
}

// Screen-content test stream: a scrolling text area and a moving window over the grab.
std::vector<uint8_t> streamFrame(const std::vector<uint8_t>& base, int w, int h, int i) {
  std::vector<uint8_t> f(base);
  // The text jumps 16 rows every fourth frame and wraps within the top half: frame 10 gives 10 / 4
  // = 2, so 32 rows.
  const int scroll = (i / 4) * 16 % (h / 2);
  const size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h / 2; ++y) {
    // Only the left half of each row scrolls (row / 2 bytes). The source is `base`, not `f`, so
    // rows already moved are never read again.
    std::memcpy(&f[y * row], &base[((y + scroll) % (h / 2)) * row], row / 2);
  }
  // The 400 x 300 window moves 4 pixels right and 2 down per frame within the lower half. At 1920
  // x 1080, frame 100 puts it at x = 400, y = 540 + 200 = 740. The screen must be wider than 400
  // and its half height above 300, or the remainders have a zero or negative divisor.
  const int wx = (i * 4) % (w - 400), wy = h / 2 + (i * 2) % (h / 2 - 300);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      uint8_t* p = &f[(static_cast<size_t>(wy + y) * w + wx + x) * 4];
      // A 24-row bar on top and 2-pixel edges on the other sides; the fourth byte of each pixel
      // keeps its value from the base.
      const bool border = y < 24 || x < 2 || x > 397 || y > 297;
      p[0] = border ? 180 : 250;
      p[1] = border ? 110 : 250;
      p[2] = border ? 40 : 250;
    }
  }
  return f;
}

// The scalar formulas as written, kept scalar: the reference the vector rows are held to.
// (The library's own scalar rows are auto-vectorised by -O3 and are reported separately.)
__attribute__((optimize("no-tree-vectorize"))) void scalarToI420(const uint8_t* bgra, int w, int h,
                                                                uint8_t* y, uint8_t* u, uint8_t* v) {
  for (int row = 0; row < h; ++row) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = bgra + (static_cast<size_t>(row) * w + x) * 4;
      // Pixels are B, G, R in memory, so p[2] is red. White gives (220 * 255 + 128) >> 8 = 219,
      // plus 16 = 235; black gives 16. The result therefore fits a byte without clamping.
      y[static_cast<size_t>(row) * w + x] = static_cast<uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
  }
  for (int j = 0; j < h / 2; ++j) {
    for (int k = 0; k < w / 2; ++k) {
      // Chroma comes from the top left pixel of each 2 x 2 block, not from an average of the four.
      const uint8_t* p = bgra + (static_cast<size_t>(2 * j) * w + 2 * k) * 4;
      // The weights add up to zero, so any grey lands on 128. Pure blue gives (112 * 255 + 128) >>
      // 8 = 112, plus 128 = 240.
      u[static_cast<size_t>(j) * (w / 2) + k] = static_cast<uint8_t>(((-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) >> 8) + 128);
      v[static_cast<size_t>(j) * (w / 2) + k] = static_cast<uint8_t>(((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) >> 8) + 128);
    }
  }
}

__attribute__((optimize("no-tree-vectorize"))) void scalarToRgba(const uint8_t* y, const uint8_t* u,
                                                                const uint8_t* v, int w, int h, uint8_t* rgba) {
  // Y, U and V combinations that match no real colour leave 0..255, and a plain cast would wrap
  // them round.
  auto clamp = [](int c) { return static_cast<uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c); };
  for (int row = 0; row < h; ++row) {
    for (int x = 0; x < w; ++x) {
      const int yy = y[static_cast<size_t>(row) * w + x];
      // Four neighbouring pixels share one chroma sample: x = 6 and 7 on rows 4 and 5 all read
      // column 3 of chroma row 2.
      const size_t c = static_cast<size_t>(row >> 1) * (w / 2) + (x >> 1);
      const int uu = u[c], vv = v[c];
      uint8_t* o = rgba + (static_cast<size_t>(row) * w + x) * 4;
      // The constants fold in the offsets and the rounding: 298 * 16 + 409 * 128 - 128 = 56992.
      // White (Y 235, U and V 128) gives 65390 >> 8 = 255.
      o[0] = clamp((298 * yy + 409 * vv - 56992) >> 8);
      o[1] = clamp((298 * yy - 100 * uu - 208 * vv + 34784) >> 8);
      o[2] = clamp((298 * yy + 516 * uu - 70688) >> 8);
      o[3] = 255;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  // "grab" is read only as the second argument, so a work folder has to come before it even though
  // the grab rows write no files.
  const bool grabOnly = argc > 2 && std::string(argv[2]) == "grab";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || qv_init() != 0) {
    std::fprintf(stderr, "native_bench: needs DISPLAY with a screen to grab\n");
    return 1;
  }
  std::optional<BgraImage> grabbed = grabSelectedMonitor();
  if (!grabbed) {
    std::fprintf(stderr, "native_bench: the grab failed\n");
    return 1;
  }
  const int w = grabbed->width, h = grabbed->height;
  const size_t bytes = static_cast<size_t>(w) * h * 4;
  // A copy of its own, so every later measurement reads the same bytes while the rounds below go
  // on grabbing.
  const std::vector<uint8_t> screen(grabbed->pixels.get(), grabbed->pixels.get() + bytes);
  std::vector<Row> rows;

  // Grab, in rounds that alternate with ffmpeg so both see the same load; medians of the rounds.
  const std::string x11grabCommand =
      "ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 10000 -video_size " +
      std::to_string(w) + "x" + std::to_string(h) + " -i " + display + " -frames:v ";
  // Looked up once here, so that the bare grab timed in the loop does not pay for the query.
  const qv::native::platform::Rect monitor = selectedMonitor();
  std::vector<double> ourGrabs, bareGrabs, x11grabs;
  for (int round = 0; round < 5; ++round) {
    ourGrabs.push_back(measure([] { grabSelectedMonitor(); }));
    bareGrabs.push_back(measure([&] { qv::native::platform::grab(monitor, w, h); }));
    // The requested 10000 frames per second leaves a frame interval of only 0.1 ms, so that
    // ffmpeg's pacing does not set the figure. The cost comes from the 500 frames between the two
    // runs.
    x11grabs.push_back(ffmpegPerFrame(
        [&](int frames) { return x11grabCommand + std::to_string(frames) + " -f null - 2>/dev/null"; },
        50, 550));
  }
  // Takes its vector by value, so sorting leaves the caller's rounds in order; with five rounds it
  // picks index 2.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double grab = median(ourGrabs), x11grab = median(x11grabs);
  rows.push_back({"grab (shared memory, no copy)", grab, "ffmpeg -f x11grab", x11grab, "<= 1.1x",
                  grab <= 1.1 * x11grab});
  rows.push_back({"grab without the monitor query", median(bareGrabs), "ffmpeg -f x11grab", x11grab, "", true});
  if (grabOnly) {
    print(rows, w, h);
    qv_shutdown();
    return 0;
  }

  // Differencing.
  std::vector<uint8_t> same(screen), changed(screen);
  // Flips the lowest bit of every pixel's blue byte: the smallest possible change, present
  // everywhere.
  for (size_t i = 0; i < changed.size(); i += 4) changed[i] ^= 0x01;
  // Results are added to a volatile so the compiler cannot drop calls whose value is otherwise
  // unused.
  volatile int sink = 0;
  // The two buffers are equal, so memcmp has to read them to the end; on differing frames it could
  // stop at the first byte. The fully changed case below is held to this full-read time too.
  const double raw = measure([&] { sink = sink + std::memcmp(screen.data(), same.data(), bytes); });
  const double unchanged = measure([&] {
    sink = sink + static_cast<int>(findChangedRects(screen.data(), same.data(), w, h, 128).rects.size());
  });
  const double full = measure([&] {
    sink = sink + static_cast<int>(findChangedRects(screen.data(), changed.data(), w, h, 128).rects.size());
  });
  rows.push_back({"differencing, unchanged screen", unchanged, "memcmp of two frames", raw, "<= 1.5x",
                  unchanged <= 1.5 * raw});
  rows.push_back({"differencing, fully changed", full, "memcmp of two frames", raw, "<= 1.5x", full <= 1.5 * raw});

  // JPEG.
  JpegEncoder encoder;
  std::vector<uint8_t> jpeg;
  const double ourJpeg = measure([&] {
    // Clearing keeps the capacity, so once the warm-up call has grown the buffer, later calls need
    // not allocate again for the same image. The last result stays in `jpeg` for the size shown in
    // the row.
    jpeg.clear();
    encoder.encode(screen.data(), w * 4, 0, 0, w, h, 75, jpeg);
  });
  tjhandle tj = tjInitCompress();
  unsigned char* tjBuffer = nullptr;
  unsigned long tjSize = 0;
  // Same pixels, quality and 4:2:0 subsampling as the usual JPEG settings. TurboJPEG allocates the
  // null buffer on the first call and reuses it afterwards, so it is freed once, after the
  // measurement.
  const double tjJpeg = measure([&] {
    tjCompress2(tj, screen.data(), w, w * 4, h, TJPF_BGRX, &tjBuffer, &tjSize, TJSAMP_420, 75, 0);
  });
  tjFree(tjBuffer);
  tjDestroy(tj);
  rows.push_back({"JPEG q75 whole frame (" + std::to_string(jpeg.size() / 1024) + " KB)", ourJpeg,
                  "libjpeg-turbo tjCompress2", tjJpeg, "<= 1.1x", ourJpeg <= 1.1 * tjJpeg});

  // Conversions.
  std::vector<uint8_t> i420(bytes * 3 / 8 + 16), rgba(bytes);
  // Three planes back to back in one buffer: at 1920 x 1080, Y takes 2,073,600 bytes and U and V
  // 518,400 each.
  uint8_t* y = i420.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  // These conversions must run before the RGBA ones, which read the planes they leave in y, u and
  // v.
  const double toI420Scalar = measure([&] { scalarToI420(screen.data(), w, h, y, u, v); });
  const double toI420Auto = measure([&] { bgraToI420(screen.data(), w, h, y, u, v, SimdLevel::scalar); });
  const double toI420 = measure([&] { bgraToI420(screen.data(), w, h, y, u, v); });
  const double toRgbaScalar = measure([&] { scalarToRgba(y, u, v, w, h, rgba.data()); });
  const double toRgbaAuto =
      measure([&] { i420ToRgba(y, w, u, v, w / 2, w, h, rgba.data(), SimdLevel::scalar); });
  const double toRgba = measure([&] { i420ToRgba(y, w, u, v, w / 2, w, h, rgba.data()); });
  const char* level = bestSimdLevel() == SimdLevel::avx2 ? "AVX2" : "SSE2";
  // Multiplying our time by 4 is the 0.25x target without a division: 0.5 ms passes against 2 ms
  // or more.
  rows.push_back({std::string("BGRA->I420 (") + level + ")", toI420, "scalar formulas", toI420Scalar,
                  "<= 0.25x", toI420 * 4 <= toI420Scalar});
  rows.push_back({std::string("BGRA->I420 (") + level + ")", toI420, "scalar rows, compiler-vectorised", toI420Auto,
                  "", true});
  rows.push_back({std::string("I420->RGBA (") + level + ")", toRgba, "scalar formulas", toRgbaScalar,
                  "<= 0.25x", toRgba * 4 <= toRgbaScalar});
  rows.push_back({std::string("I420->RGBA (") + level + ")", toRgba, "scalar rows, compiler-vectorised", toRgbaAuto,
                  "", true});

  // H.264: encode a 300-frame screen-content stream, then decode it.
  constexpr int kFrames = 300, kFewFrames = 30;
  std::vector<std::vector<uint8_t>> inputs;
  // Only 30 frames are built ahead: at 1920 x 1080 each takes about 8.3 MB, so all 300 would need
  // about 2.5 GB. The rest are drawn in the loop.
  for (int i = 0; i < 30; ++i) inputs.push_back(streamFrame(screen, w, h, i));
  if (qv_h264_enc_open(w, h, 30, 5000) != 0) {
    std::fprintf(stderr, "native_bench: OpenH264 unavailable\n");
    return 1;
  }
  std::vector<std::vector<uint8_t>> units;
  double encodeTotal = 0;
  for (int i = 0; i < kFrames; ++i) {
    const std::vector<uint8_t> frame = i < 30 ? inputs[static_cast<size_t>(i)] : streamFrame(screen, w, h, i);
    uint8_t* out = nullptr;
    int length = 0;
    // The clock starts after the frame has been copied or drawn, so only the encoder's work is
    // counted.
    const auto start = Clock::now();
    const int result = qv_h264_enc_encode(frame.data(), w, h, i == 0, &out, &length);
    encodeTotal += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A failed frame adds no unit, so `units` may hold fewer than 300. Decode averages divide by
    // its real size for that reason. The bytes are copied before `out` is freed.
    if (result == 0) units.emplace_back(out, out + length);
    qv_free(out);
  }
  qv_h264_enc_close();
  size_t streamBytes = 0;
  for (const auto& unit : units) streamBytes += unit.size();
  const std::string streamPath = work + "/native_bench_stream.h264";
  const std::string fewPath = work + "/native_bench_stream_first.h264";
  // The short file is a prefix of the long one, so subtracting their ffmpeg times removes start-up
  // and the shared opening frames together.
  for (auto [path, count] : {std::pair{streamPath, units.size()}, std::pair{fewPath, size_t{kFewFrames}}}) {
    FILE* file = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; i < count && i < units.size(); ++i) std::fwrite(units[i].data(), 1, units[i].size(), file);
    std::fclose(file);
  }
  rows.push_back({"H.264 encode (" + std::to_string(streamBytes / std::max<size_t>(units.size(), 1)) + " B/frame)",
                  encodeTotal / kFrames, "", 0, "", true});

  auto decodeAll = [&] {
    // Each pass opens a new decoder, so it starts at the first unit with no pictures left from the
    // pass before. Opening and closing are spread over the frames in the timing.
    qv_h264_dec_open();
    for (const auto& unit : units) {
      uint8_t* picture = nullptr;
      if (qv_h264_dec_decode(unit.data(), static_cast<int>(unit.size()), &picture, nullptr, nullptr) == 0) {
        qv_free(picture);
      }
    }
    qv_h264_dec_close();
  };
  // An untimed pass first, so library loading and cold caches stay out of the five timed ones.
  decodeAll();
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    decodeAll();
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / units.size());
  }
  std::sort(runs.begin(), runs.end());
  const double decode = runs[2];

  // The same stream through OpenH264 alone (no RGBA), to split the decoder from the conversion.
  const OpenH264Api* api = loadOpenH264();
  auto decodeOnly = [&] {
    ISVCDecoder* decoder = nullptr;
    api->createDecoder(&decoder);
    SDecodingParam param{};
    param.eEcActiveIdc = ERROR_CON_SLICE_COPY;
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder->Initialize(&param);
    for (const auto& unit : units) {
      // The planes point into the decoder's own memory, so nothing is freed here, unlike the
      // pictures in decodeAll.
      unsigned char* planes[3] = {nullptr, nullptr, nullptr};
      SBufferInfo info{};
      decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    }
    decoder->Uninitialize();
    api->destroyDecoder(decoder);
  };
  decodeOnly();
  // `runs` still holds the five RGBA timings; left in, they would mix into this median and runs[2]
  // would no longer be the middle.
  runs.clear();
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    decodeOnly();
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / units.size());
  }
  std::sort(runs.begin(), runs.end());
  const double openh264Only = runs[2];
  auto ffmpegDecode = [&](const char* output) {
    // `output` is captured by value because it is a parameter of the outer lambda, gone by the
    // time ffmpegPerFrame calls the inner one. The frame count only selects a file: exactly
    // kFewFrames means the short one, anything else the whole stream.
    return [&, output](int frames) {
      return "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 -i " +
             (frames == kFewFrames ? fewPath : streamPath) + " " + output + " -f null - 2>/dev/null";
    };
  };
  // The real unit count is passed, not kFrames, so the divisor matches the frames in the file: 300
  // - 30 = 270 when every frame was encoded.
  const double ffmpegYuv = ffmpegPerFrame(ffmpegDecode(""), kFewFrames, static_cast<int>(units.size()));
  const double ffmpegRgba = ffmpegPerFrame(ffmpegDecode("-pix_fmt rgba"), kFewFrames, static_cast<int>(units.size()));
  rows.push_back({"H.264 decode to RGBA", decode, "ffmpeg 1 thread, decode to RGBA", ffmpegRgba, "<= 1.3x",
                  decode <= 1.3 * ffmpegRgba});
  rows.push_back({"H.264 decode to RGBA", decode, "ffmpeg 1 thread, decode only (YUV)", ffmpegYuv, "", true});
  rows.push_back({"OpenH264 decode only (YUV)", openh264Only, "ffmpeg 1 thread, decode only (YUV)", ffmpegYuv,
                  "<= 1.3x", openh264Only <= 1.3 * ffmpegYuv});

  print(rows, w, h);
  std::printf("(\"decode to RGBA\" against ffmpeg's decode only compares different work: ours includes the\n"
              " RGBA conversion; the OpenH264 row is the decoder alone on the same stream)\n");
  qv_shutdown();
  return 0;
}
