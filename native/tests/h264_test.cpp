// H.264 through the system's OpenH264: round trip, state rules and the failure codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "h264_state.h"
#include "quorvan_native.h"
#include "test_picture.h"
#include "xvfb_display.h"

namespace qv::native::test {
namespace {

// Peak signal-to-noise ratio in dB over the three colour channels; alpha is left out. The inputs
// differ in byte order, so index 2 - c in the blue-first picture pairs with c in the red-first
// one. An error of 8 in each channel gives a mean square of 64 and 10 * log10(65025 / 64), about
// 30.1 dB. Identical pictures return 99, which avoids dividing by zero.
double psnr(const std::vector<uint8_t>& bgra, const uint8_t* rgba, int w, int h) {
  double error = 0;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(bgra[i * 4 + 2 - c]) - double(rgba[i * 4 + c]);
      error += d * d;
    }
  }
  const double mse = error / (double(w) * h * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Start-code separated NAL units of an Annex B access unit.
std::vector<std::vector<uint8_t>> nalUnits(const uint8_t* data, int length) {
  std::vector<size_t> starts;
  // The bound requires at least one byte after the three-byte start code, so a code at the very
  // end opens no unit.
  for (int i = 0; i + 3 < length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // A zero just before the match belongs to a four-byte start code. For 00 00 00 01 the match
      // is at i = 1 and the unit starts at 0.
      starts.push_back(i > 0 && data[i - 1] == 0 ? static_cast<size_t>(i - 1) : static_cast<size_t>(i));
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit runs up to the next start and keeps its own start code, so it can be fed to the
    // decoder alone or joined with others again.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : static_cast<size_t>(length);
    units.emplace_back(data + starts[k], data + end);
  }
  return units;
}

// The access units of up to `frames` moving pictures (the first a key frame), at most `wanted`
// of them; frames the encoder skips give none.
std::vector<std::vector<uint8_t>> encodedUnits(int w, int h, int frames, size_t wanted) {
  // This uses the process-wide encoder and leaves it open; the fixture's TearDown closes it. The
  // result may hold fewer than `wanted` units if the encoder skips many frames, so callers check
  // the size first.
  std::vector<std::vector<uint8_t>> units;
  EXPECT_EQ(qv_h264_enc_open(w, h, 30, 2000), 0);
  for (int frame = 0; frame < frames && units.size() < wanted; ++frame) {
    const std::vector<uint8_t> bgra = picture(w, h, frame * 4);
    Owned au;
    const int encoded = qv_h264_enc_encode(bgra.data(), w, h, frame == 0, &au.data, &au.length);
    // EXPECT is used because gtest's fatal ASSERT macros need a function returning void. Status 1
    // is a skipped frame and adds no unit.
    EXPECT_TRUE(encoded == 0 || encoded == 1) << encoded;
    if (encoded == 0) units.emplace_back(au.data, au.data + au.length);
  }
  return units;
}

// The plain encoder and decoder calls act on process-wide state. Closing both after each test,
// even one ended early by an ASSERT, keeps a codec from leaking into the next. Tests that opened
// neither come through here as well, so closing has to be harmless then.
class H264 : public ::testing::Test {
 protected:
  void TearDown() override {
    qv_h264_enc_close();
    qv_h264_dec_close();
  }
};

TEST_F(H264, EncodeDecodeRoundTrip) {
  const int w = 320, h = 240;
  ASSERT_EQ(qv_h264_enc_open(w, h, 30, 4000), 0);
  ASSERT_EQ(qv_h264_dec_open(), 0);
  for (int frame = 0; frame < 5; ++frame) {
    const std::vector<uint8_t> bgra = picture(w, h, frame * 4);  // even: edges stay on chroma sample boundaries
    Owned au;
    const int encoded = qv_h264_enc_encode(bgra.data(), w, h, frame == 0, &au.data, &au.length);
    ASSERT_TRUE(encoded == 0 || encoded == 1) << encoded;
    // A skipped frame has no bytes to decode. The next coded frame is compared with its own
    // picture, so the skip does not shift the comparison.
    if (encoded == 1) continue;
    uint8_t* rgba = nullptr;
    int dw = 0, dh = 0;
    ASSERT_EQ(qv_h264_dec_decode(au.data, au.length, &rgba, &dw, &dh), 0) << frame;
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    // 30 dB corresponds to a root mean square error of about 8 levels out of 255, which leaves
    // room for lossy coding but not for swapped channels or a wrong picture.
    EXPECT_GT(psnr(bgra, rgba, w, h), 30.0) << frame;
    for (size_t i = 3; i < static_cast<size_t>(w) * h * 4; i += 4) ASSERT_EQ(rgba[i], 255);
    qv_free(rgba);
  }
}

TEST_F(H264, ParameterSetsAloneGiveNoPicture) {
  const int w = 64, h = 48;
  ASSERT_EQ(qv_h264_enc_open(w, h, 15, 1000), 0);
  const std::vector<uint8_t> bgra = picture(w, h);
  Owned au;
  // The forced key frame brings the parameter sets along with the slices, which the split below
  // depends on.
  ASSERT_EQ(qv_h264_enc_encode(bgra.data(), w, h, 1, &au.data, &au.length), 0);
  const auto units = nalUnits(au.data, au.length);
  ASSERT_GE(units.size(), 3u);  // SPS, PPS, slice(s)
  ASSERT_EQ(qv_h264_dec_open(), 0);
  // The invalid pointer value 1 shows that the call itself stores null when there is no picture;
  // starting from null would prove nothing.
  uint8_t* rgba = reinterpret_cast<uint8_t*>(1);
  int dw = -7;
  EXPECT_EQ(qv_h264_dec_decode(units[0].data(), static_cast<int>(units[0].size()), &rgba, &dw, nullptr), 1);
  EXPECT_EQ(rgba, nullptr);
  EXPECT_EQ(dw, -7);  // untouched without a picture
  // The remaining units go in as one buffer without the first. They decode only if the decoder
  // kept the parameter set from the previous call.
  std::vector<uint8_t> rest;
  for (size_t i = 1; i < units.size(); ++i) rest.insert(rest.end(), units[i].begin(), units[i].end());
  EXPECT_EQ(qv_h264_dec_decode(rest.data(), static_cast<int>(rest.size()), &rgba, &dw, nullptr), 0);
  EXPECT_EQ(dw, w);
  qv_free(rgba);
}

// The caller's buffer is written where it fits, with the same pixels as the RGBA decode blue
// first; a buffer too small (or none) gets a fresh one handed out, never an overrun.
TEST_F(H264, DecodeIntoTheCallersBuffer) {
  const int w = 96, h = 64;
  // Eight frames are offered to get three units, which leaves room for skipped ones. Each unit
  // then serves one of the three buffer cases below.
  const std::vector<std::vector<uint8_t>> units = encodedUnits(w, h, 8, 3);
  ASSERT_EQ(units.size(), 3u);
  std::vector<std::vector<uint8_t>> expected;
  ASSERT_EQ(qv_h264_dec_open(), 0);
  for (const auto& unit : units) {
    uint8_t* rgba = nullptr;
    ASSERT_EQ(qv_h264_dec_decode(unit.data(), static_cast<int>(unit.size()), &rgba, nullptr, nullptr), 0);
    std::vector<uint8_t> bgra(rgba, rgba + static_cast<size_t>(w) * h * 4);
    // Swapping red and blue turns the RGBA decode into the blue-first bytes that the caller's
    // buffer should receive.
    for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    expected.push_back(std::move(bgra));
    qv_free(rgba);
  }

  // Opening again starts with a fresh decoder, so the same stream can be replayed from its key
  // frame.
  ASSERT_EQ(qv_h264_dec_open(), 0);
  const size_t bytes = static_cast<size_t>(w) * h * 4;
  // 1: fits, with room to spare that stays untouched; 2: one byte short; 3: no buffer at all.
  std::vector<uint8_t> buffer(bytes + 16, 0xAB);
  // One picture takes 96 * 64 * 4 = 24576 bytes, so the capacities are 24592, 24575 and 0. The
  // units must still be decoded in order, as later frames build on earlier ones.
  const int64_t capacities[] = {static_cast<int64_t>(buffer.size()), static_cast<int64_t>(bytes) - 1, 0};
  for (size_t i = 0; i < units.size(); ++i) {
    // Refilling each turn makes the untouched-byte checks see only what this call wrote.
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    uint8_t* allocated = reinterpret_cast<uint8_t*>(1);
    int dw = 0, dh = 0;
    uint8_t* pixels = i == 2 ? nullptr : buffer.data();
    ASSERT_EQ(qv_h264_dec_decode_into(units[i].data(), static_cast<int>(units[i].size()), pixels, capacities[i],
                                      &allocated, &dw, &dh),
              0)
        << i;
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
    if (i == 0) {
      EXPECT_EQ(allocated, nullptr);
      EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), buffer.begin()));
      // This is the first byte after the picture; the capacity would allow writing it, but the
      // picture's size must not.
      EXPECT_EQ(buffer[bytes], 0xAB);
    } else {
      ASSERT_NE(allocated, nullptr) << i;
      EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), allocated)) << i;
      // A short buffer must not receive even part of the picture before the call falls back to its
      // own allocation.
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; })) << i;
      qv_free(allocated);
    }
  }
  uint8_t* allocated = nullptr;
  // The out parameter for an allocation is required even when the caller's buffer is large enough.
  EXPECT_EQ(qv_h264_dec_decode_into(units[0].data(), static_cast<int>(units[0].size()), buffer.data(),
                                    static_cast<int64_t>(buffer.size()), nullptr, nullptr, nullptr),
            -1);
  qv_h264_dec_close();
  allocated = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(qv_h264_dec_decode_into(units[0].data(), static_cast<int>(units[0].size()), buffer.data(),
                                    static_cast<int64_t>(buffer.size()), &allocated, nullptr, nullptr),
            -1);
  EXPECT_EQ(allocated, reinterpret_cast<uint8_t*>(1));  // nothing written without a decoder
}

// Moving the decoder on without pictures leaves it where decoding every picture would: the
// picture after it is the same.
TEST_F(H264, AdvancingWithoutPicturesKeepsTheDecodersState) {
  const int w = 96, h = 64;
  const std::vector<std::vector<uint8_t>> units = encodedUnits(w, h, 12, 12);
  ASSERT_GE(units.size(), 4u);
  // Each run opens a fresh decoder and feeds the whole stream. With `advance` set, only the last
  // unit yields pixels. Because frames predict from earlier ones, a unit the decoder failed to
  // take in would change that last picture.
  const auto lastPicture = [&](bool advance) {
    std::vector<uint8_t> out;
    EXPECT_EQ(qv_h264_dec_open(), 0);
    for (size_t i = 0; i < units.size(); ++i) {
      const int length = static_cast<int>(units[i].size());
      if (advance && i + 1 < units.size()) {
        EXPECT_EQ(qv_h264_dec_advance(units[i].data(), length), 0) << i;
        continue;
      }
      uint8_t* rgba = nullptr;
      EXPECT_EQ(qv_h264_dec_decode(units[i].data(), length, &rgba, nullptr, nullptr), 0) << i;
      if (rgba) out.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
      qv_free(rgba);
    }
    return out;
  };
  const std::vector<uint8_t> decoded = lastPicture(false);
  // Without this check two empty results would compare equal and the test would pass having
  // decoded nothing.
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(lastPicture(true), decoded);

  // Parameter sets alone give no picture; bad bytes and a closed decoder are refused.
  const auto nal = nalUnits(units[0].data(), static_cast<int>(units[0].size()));
  ASSERT_EQ(qv_h264_dec_open(), 0);
  // Advancing uses the same status codes as decoding: 1 for no picture, -2 for bad input and -1
  // for no open decoder.
  EXPECT_EQ(qv_h264_dec_advance(nal[0].data(), static_cast<int>(nal[0].size())), 1);
  EXPECT_EQ(qv_h264_dec_advance(nullptr, 5), -2);
  qv_h264_dec_close();
  EXPECT_EQ(qv_h264_dec_advance(units[0].data(), static_cast<int>(units[0].size())), -1);
}

// Two handles fed two streams in turn, beside the process-wide decoder fed a third, give each
// stream the pictures it gives decoded alone; closing one leaves the others decoding.
TEST_F(H264, DecoderHandlesKeepTheirStreamsApart) {
  // The streams differ in size, so mixing them up shows in the dimensions as well as in the
  // pixels.
  const std::vector<std::vector<uint8_t>> a = encodedUnits(96, 64, 10, 6);
  const std::vector<std::vector<uint8_t>> b = encodedUnits(64, 48, 10, 6);
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);
  using Pictures = std::vector<std::vector<uint8_t>>;
  // One access unit through `decoder`: the picture's bytes (empty without one).
  const auto decodeOne = [](qv_h264_decoder* decoder, const std::vector<uint8_t>& unit) {
    // The buffer fits the larger stream, 96 x 64, so the smaller one fits too and no call should
    // need to allocate.
    std::vector<uint8_t> buffer(96 * 64 * 4);
    uint8_t* allocated = nullptr;
    int w = 0, h = 0;
    const int status = qv_h264_dec_decode_into_h(decoder, unit.data(), static_cast<int>(unit.size()),
                                                 buffer.data(), static_cast<int64_t>(buffer.size()),
                                                 &allocated, &w, &h);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(allocated, nullptr);
    // Trimming to the reported size lets vectors be compared directly. A failed call gives an
    // empty vector instead of leftover buffer bytes.
    buffer.resize(status == 0 ? static_cast<size_t>(w) * h * 4 : 0);
    return buffer;
  };
  const auto alone = [&](const Pictures& units) {
    qv_h264_decoder* decoder = qv_h264_dec_create();
    EXPECT_NE(decoder, nullptr);
    Pictures out;
    for (const auto& unit : units) out.push_back(decodeOne(decoder, unit));
    qv_h264_dec_close_h(decoder);
    return out;
  };
  const Pictures expectedA = alone(a), expectedB = alone(b);
  // The pictures must change along the stream, otherwise a decoder stuck on an old picture could
  // still match.
  ASSERT_NE(expectedA.front(), expectedA.back());

  qv_h264_decoder* first = qv_h264_dec_create();
  qv_h264_decoder* second = qv_h264_dec_create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(qv_h264_dec_open(), 0);
  // Each turn interleaves three decoders: `first` takes a, while the process-wide decoder and
  // `second` each take b. Shared state between any of them would disturb the predictions and break
  // the match with the pictures decoded alone.
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(decodeOne(first, a[i]), expectedA[i]) << i;
    uint8_t* rgba = nullptr;
    // With six units the process-wide decoder is closed in turn 4, so only turn 5 expects -1. The
    // pointer then stays null.
    const int closed = i + 1 == a.size() ? -1 : 0;  // closed below, the turn before
    EXPECT_EQ(qv_h264_dec_decode(b[i].data(), static_cast<int>(b[i].size()), &rgba, nullptr, nullptr), closed) << i;
    qv_free(rgba);
    // In turn 4 `second` only advances. Its picture in turn 5 must still match, which shows that
    // advancing kept its state and that the other decoder's close did not reach it.
    if (i == a.size() - 2) {
      EXPECT_EQ(qv_h264_dec_advance_h(second, b[i].data(), static_cast<int>(b[i].size())), 0);
      qv_h264_dec_close();  // the process-wide decoder's close leaves the handles alone
    } else {
      EXPECT_EQ(decodeOne(second, b[i]), expectedB[i]) << i;
    }
  }
  qv_h264_dec_close_h(first);
  qv_h264_dec_close_h(second);

  // A null handle is refused like a closed decoder; closing null is harmless.
  uint8_t* allocated = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(qv_h264_dec_decode_into_h(nullptr, a[0].data(), static_cast<int>(a[0].size()), nullptr, 0,
                                      &allocated, nullptr, nullptr),
            -1);
  EXPECT_EQ(allocated, reinterpret_cast<uint8_t*>(1));
  EXPECT_EQ(qv_h264_dec_advance_h(nullptr, a[0].data(), static_cast<int>(a[0].size())), -1);
  qv_h264_dec_close_h(nullptr);
}

TEST_F(H264, DecodeNeedsAnOpenDecoderAndAnOutParameter) {
  // The content hardly matters, since each call below is refused for its arguments or for want of
  // a decoder.
  uint8_t bytes[8] = {0, 0, 0, 1, 0x67, 0, 0, 0};
  uint8_t* rgba = reinterpret_cast<uint8_t*>(1);
  int w = -7, h = -7;
  EXPECT_EQ(qv_h264_dec_decode(bytes, 8, &rgba, &w, &h), -1);
  EXPECT_EQ(rgba, reinterpret_cast<uint8_t*>(1));  // nothing written
  EXPECT_EQ(w, -7);
  ASSERT_EQ(qv_h264_dec_open(), 0);
  ASSERT_EQ(qv_h264_dec_open(), 0);  // replaces the first
  // A missing out parameter gives -1 like a closed decoder, while missing data or a negative
  // length gives -2.
  EXPECT_EQ(qv_h264_dec_decode(bytes, 8, nullptr, &w, &h), -1);
  EXPECT_EQ(qv_h264_dec_decode(nullptr, 8, &rgba, &w, &h), -2);
  EXPECT_EQ(qv_h264_dec_decode(bytes, -1, &rgba, &w, &h), -2);
  qv_h264_dec_close();
  qv_h264_dec_close();  // closing twice is harmless
  EXPECT_EQ(qv_h264_dec_decode(bytes, 8, &rgba, &w, &h), -1);
}

TEST_F(H264, EncoderRejectsWhatDoesNotFit) {
  std::vector<uint8_t> bgra = picture(64, 48);
  Owned au;
  EXPECT_EQ(qv_h264_enc_encode(bgra.data(), 64, 48, 0, &au.data, &au.length), -1);  // not open
  ASSERT_EQ(qv_h264_enc_open(64, 48, 15, 500), 0);
  const int64_t before = h264NextTimestamp();
  // The picture holds only 48 rows, so the size has to be compared with the open encoder's before
  // any pixels are read.
  EXPECT_EQ(qv_h264_enc_encode(bgra.data(), 64, 50, 0, &au.data, &au.length), -2);
  EXPECT_EQ(h264NextTimestamp(), before);  // the counter is not touched
  EXPECT_EQ(qv_h264_enc_encode(bgra.data(), 64, 48, 0, nullptr, &au.length), -1);
  EXPECT_EQ(qv_h264_enc_encode(bgra.data(), 64, 48, 0, &au.data, nullptr), -1);
  EXPECT_EQ(qv_h264_enc_encode(nullptr, 64, 48, 0, &au.data, &au.length), -1);
  EXPECT_EQ(qv_h264_enc_open(0, 48, 15, 500), -3);
}

TEST_F(H264, OddSizedStagingAndTheTimestampOfTheTenthFrame) {
  const int w = 683, h = 405;
  ASSERT_EQ(qv_h264_enc_open(w, h, 15, 2500), 0);
  // 683 * 405 * 3 / 2 is 414922 after rounding down. That is slightly more than the three planes
  // need with chroma rounded down: 276615 + 2 * 68882 = 414379.
  EXPECT_EQ(h264StagingSize(), static_cast<size_t>(683 * 405 * 3 / 2));
  const std::vector<uint8_t> bgra = picture(w, h);
  // Measuring from a starting value is needed because the counter belongs to the process and
  // earlier tests may have moved it.
  const int64_t start = h264NextTimestamp();  // 0 in a fresh process
  for (int frame = 0; frame < 9; ++frame) {
    Owned au;
    const int result = qv_h264_enc_encode(bgra.data(), w, h, 0, &au.data, &au.length);
    EXPECT_TRUE(result == 0 || result == 1) << result;
  }
  // Nine frames at 33 each give 297. The step does not follow the 15 frames per second set at
  // opening, and skipped frames count as well.
  EXPECT_EQ(h264NextTimestamp() - start, 297);  // the tenth frame's stamp
  qv_h264_enc_close();
  EXPECT_EQ(h264StagingSize(), static_cast<size_t>(683 * 405 * 3 / 2));  // kept after close
}

// Scale and monitor are process-wide settings, so each test starts from full scale on monitor 0.
// The override must call the base TearDown itself, or the codecs would stay open.
class H264Capture : public H264 {
 protected:
  void SetUp() override {
    qv_set_scale(100);
    qv_set_monitor(0);
  }
  void TearDown() override {
    H264::TearDown();
    qv_set_scale(100);
  }
};

TEST_F(H264Capture, ConfigurationTakesEffectAtTheNextOpen) {
  Owned first;
  int key = -1, w = 0, h = 0;
  ASSERT_EQ(qv_capture_h264(0, &first.data, &first.length, &w, &h, &key), 0);
  EXPECT_EQ(key, 1);  // a new stream starts with an IDR picture
  EXPECT_EQ(w, kScreenWidth);
  EXPECT_EQ(h, kScreenHeight);
  // These values are the configuration in force when nothing has set another, so this test relies
  // on no earlier qv_h264_config call in the process.
  EXPECT_EQ(h264EncoderBitrate(), 2500);
  EXPECT_EQ(h264EncoderFrameRate(), 15);

  qv_h264_config(4000, 30);
  Owned second;
  const int result = qv_capture_h264(0, &second.data, &second.length, nullptr, nullptr, &key);
  EXPECT_TRUE(result == 0 || result == 1);
  EXPECT_EQ(h264EncoderBitrate(), 2500);  // the open encoder keeps its rate

  // Capturing opens the encoder when none is open, so closing it is what lets the new
  // configuration in. The 4000 and 30 below also show that the call with 0 and -5 was ignored.
  qv_h264_enc_close();
  qv_h264_config(0, -5);  // changes nothing
  Owned third;
  ASSERT_EQ(qv_capture_h264(0, &third.data, &third.length, nullptr, nullptr, &key), 0);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(h264EncoderBitrate(), 4000);
  EXPECT_EQ(h264EncoderFrameRate(), 30);
}

TEST_F(H264Capture, SizeChangeReopensWithAKeyFrame) {
  Owned a, b, c;
  int key = -1, w = 0;
  ASSERT_EQ(qv_capture_h264(0, &a.data, &a.length, nullptr, nullptr, &key), 0);
  const int again = qv_capture_h264(0, &b.data, &b.length, nullptr, nullptr, &key);
  ASSERT_TRUE(again == 0 || again == 1);
  // At an unchanged size the open encoder is kept, so the second capture is no key frame, whether
  // it was coded or skipped.
  EXPECT_EQ(key, 0);
  // Halving the scale changes the captured size, and the next capture reopens the encoder without
  // an explicit close.
  qv_set_scale(50);
  ASSERT_EQ(qv_capture_h264(0, &c.data, &c.length, &w, nullptr, &key), 0);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(w, kScreenWidth / 2);

  // The new decoder sees only the third unit, so decoding it proves that the stream can start
  // there without the earlier frames.
  ASSERT_EQ(qv_h264_dec_open(), 0);
  uint8_t* rgba = nullptr;
  int dw = 0, dh = 0;
  ASSERT_EQ(qv_h264_dec_decode(c.data, c.length, &rgba, &dw, &dh), 0);
  EXPECT_EQ(dw, kScreenWidth / 2);
  EXPECT_EQ(dh, kScreenHeight / 2);
  qv_free(rgba);

  uint8_t* out = nullptr;
  // The data and length pointers are required; the size and key outputs may be null, as the
  // captures above show.
  EXPECT_EQ(qv_capture_h264(0, nullptr, &a.length, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qv_capture_h264(0, &out, nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace qv::native::test
