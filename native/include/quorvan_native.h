// quorvan_native: screen capture with changed-tile differencing, JPEG and H.264 encoding,
// H.264 decoding, input injection and window helpers behind a flat C interface.
//
// Contract shared by every function:
// - All state is process-wide, apart from the H.264 decoder handles. Callers make one call at a
//   time (the decoder functions touch only decoder state, so a decoding thread may run beside a
//   capturing one once both sides have opened).
// - No exception, signal or abort crosses the boundary; failures are status codes.
// - Every buffer handed out through an out-parameter comes from malloc and belongs to the
//   caller, who releases it with qv_free.
// - Without a display every function stays safe and returns its failure code.
// - Capture family results are positive (0 success); H.264 family results are 0, 1 (nothing
//   produced) or negative.
//
// Order of use on the host side:
//   qv_init once; qv_set_monitor / qv_set_scale whenever the operator asks;
//   per frame either qv_capture_diff(quality, 128, force, &frame, &len) (changed JPEG tiles) or
//   qv_capture_h264(force, &au, &len, &w, &h, &key) (one Annex B access unit; a size change
//   reopens the encoder at the qv_h264_config rate and starts with a key frame); qv_free each
//   result; input as it arrives (qv_mouse_move, qv_mouse_button, qv_mouse_wheel, qv_key,
//   qv_char); qv_shutdown at the end. H.264 and input need no qv_init.
// On the console side: qv_h264_dec_open, then qv_h264_dec_decode per access unit (1 means
// "no picture yet", e.g. after parameter sets alone), qv_free each picture, qv_h264_dec_close;
// or qv_h264_dec_decode_into, which writes into the caller's buffer where it fits. Each user
// that needs a decoder of its own: qv_h264_dec_create, qv_h264_dec_decode_into_h (and
// qv_h264_dec_advance_h) with the handle, qv_h264_dec_close_h.
#ifndef QUORVAN_NATIVE_H
#define QUORVAN_NATIVE_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(QV_NATIVE_BUILDING)
#define QV_API __declspec(dllexport)
#else
#define QV_API __declspec(dllimport)
#endif
#define QV_CALL __stdcall
#else
#define QV_API __attribute__((visibility("default")))
#define QV_CALL
#endif

#ifdef __cplusplus
#define QV_NOEXCEPT noexcept
extern "C" {
#else
#define QV_NOEXCEPT
#endif

// --- Lifecycle, monitors, scaling ----------------------------------------------------------

// Opens the JPEG compressor and the display connection. 0 ready, 1 start-up failed.
// A second call while started changes nothing.
QV_API int QV_CALL qv_init(void) QV_NOEXCEPT;
// Releases the reference image, the JPEG compressor and the display connection and sets the
// full-frame request flag. Settings are kept. Harmless without qv_init.
QV_API void QV_CALL qv_shutdown(void) QV_NOEXCEPT;
// Number of monitors (at least 1).
QV_API int QV_CALL qv_monitor_count(void) QV_NOEXCEPT;
// Stored unchecked; an index outside the list selects monitor 0. Sets the full-frame flag.
QV_API void QV_CALL qv_set_monitor(int index) QV_NOEXCEPT;
// Stored unchecked; clamped to 25..100 when a capture uses it. Sets the full-frame flag.
QV_API void QV_CALL qv_set_scale(int percent) QV_NOEXCEPT;
// The selected monitor's unscaled size; either pointer may be null.
QV_API void QV_CALL qv_screen_size(int* width, int* height) QV_NOEXCEPT;
// Releases a buffer handed out by this library; null is ignored.
QV_API void QV_CALL qv_free(uint8_t* buffer) QV_NOEXCEPT;

// --- Capture, changed tiles, JPEG ---------------------------------------------------------

// Whole selected monitor as one JPEG (4:2:0, quality clamped to 1..100).
// 0 done; 1 buffer or length pointer null; 2 grab failed; 3 JPEG failed (or no qv_init);
// 4 out of memory. width/height may be null.
QV_API int QV_CALL qv_capture_jpeg(int quality, uint8_t** jpeg, int* length, int* width,
                                   int* height) QV_NOEXCEPT;
// Changed-tile frame (little-endian): int32 width, int32 height, uint8 full flag, 3 zero
// bytes, int32 tile count, then per tile int32 x, y, w, h, uint32 JPEG length, JPEG bytes.
// Tile size below 16 means 128. 0 done; 1 null out-parameter; 2 grab failed; 5 out of memory.
QV_API int QV_CALL qv_capture_diff(int quality, int tileSize, int forceFull, uint8_t** frame,
                                   int* length) QV_NOEXCEPT;
// Makes the next qv_capture_diff send a whole frame.
QV_API void QV_CALL qv_reset_diff(void) QV_NOEXCEPT;

// --- H.264 (OpenH264 loaded at run time) --------------------------------------------------

// 0 opened; -1 OpenH264 unavailable; -2 creation failed; -3 parameters refused.
QV_API int QV_CALL qv_h264_enc_open(int width, int height, int frameRate, int bitrateKbps) QV_NOEXCEPT;
// bgra: width*height*4 bytes, rows without padding. 0 buffer produced; 1 nothing to send;
// -1 no encoder or null pointer; -2 size differs from the open encoder; -3 encoder error;
// -4 out of memory.
QV_API int QV_CALL qv_h264_enc_encode(const uint8_t* bgra, int width, int height,
                                      int forceKeyFrame, uint8_t** out, int* length) QV_NOEXCEPT;
QV_API void QV_CALL qv_h264_enc_close(void) QV_NOEXCEPT;
// 0 opened; -1 OpenH264 unavailable; -2 creation failed; -3 parameters refused.
QV_API int QV_CALL qv_h264_dec_open(void) QV_NOEXCEPT;
// Output: RGBA, alpha 255, rows of width*4 bytes. 0 picture; 1 no picture yet; -1 no decoder
// or rgba null; -2 decoding error; -3 picture size <= 0; -4 out of memory.
// width/height may be null and are written only with a picture.
QV_API int QV_CALL qv_h264_dec_decode(const uint8_t* data, int length, uint8_t** rgba,
                                      int* width, int* height) QV_NOEXCEPT;
// The same decode, written as B, G, R, 255 per pixel (a little-endian 0xffRRGGBB word, the layout
// toolkits paint fastest), rows of width*4 bytes, into `pixels` when it holds `capacity` bytes or
// more; otherwise into a new buffer handed out in *allocated (null when `pixels` was used).
// Returns as qv_h264_dec_decode; -1 also for a null allocated.
QV_API int QV_CALL qv_h264_dec_decode_into(const uint8_t* data, int length, uint8_t* pixels,
                                           int64_t capacity, uint8_t** allocated, int* width,
                                           int* height) QV_NOEXCEPT;
// Decodes an access unit only to move the decoder on (a picture that is not wanted, e.g. before
// the one a seek goes to): no conversion, nothing allocated. Returns as qv_h264_dec_decode.
QV_API int QV_CALL qv_h264_dec_advance(const uint8_t* data, int length) QV_NOEXCEPT;
QV_API void QV_CALL qv_h264_dec_close(void) QV_NOEXCEPT;

// Decoders of their own, for users that must not share the one above (a live session beside an
// open recording, a report built during a session). Each handle is independent of the
// process-wide decoder and of every other handle; one handle is used from one thread at a time.
typedef struct qv_h264_decoder qv_h264_decoder;
// A new decoder, or null when OpenH264 is unavailable or refuses to make one.
QV_API qv_h264_decoder* QV_CALL qv_h264_dec_create(void) QV_NOEXCEPT;
// As qv_h264_dec_decode_into, through `decoder`; -1 also for a null decoder.
QV_API int QV_CALL qv_h264_dec_decode_into_h(qv_h264_decoder* decoder, const uint8_t* data,
                                             int length, uint8_t* pixels, int64_t capacity,
                                             uint8_t** allocated, int* width,
                                             int* height) QV_NOEXCEPT;
// As qv_h264_dec_advance, through `decoder`; -1 also for a null decoder.
QV_API int QV_CALL qv_h264_dec_advance_h(qv_h264_decoder* decoder, const uint8_t* data,
                                         int length) QV_NOEXCEPT;
// Ends `decoder` (null is ignored); the handle is invalid afterwards.
QV_API void QV_CALL qv_h264_dec_close_h(qv_h264_decoder* decoder) QV_NOEXCEPT;
// Grab + encode; (re)opens the encoder with the configured rate when none is open or the
// size changed, and then forces a key frame. -1 null out-parameter; -2 grab failed; -3 open
// failed; otherwise as qv_h264_enc_encode. width, height, keyFrame may be null.
QV_API int QV_CALL qv_capture_h264(int forceKeyFrame, uint8_t** out, int* length, int* width,
                                   int* height, int* keyFrame) QV_NOEXCEPT;
// Values > 0 replace the configured bitrate (default 2500) and frame rate (default 15); they
// apply at the next encoder open by qv_capture_h264.
QV_API void QV_CALL qv_h264_config(int bitrateKbps, int frameRate) QV_NOEXCEPT;

// --- Input injection and window control ---------------------------------------------------
// The input functions return the number of events handed to the system (0 without display).

// Windows virtual-key code (low 16 bits); pressed non-zero = press.
QV_API int QV_CALL qv_key(int virtualKey, int pressed) QV_NOEXCEPT;
// One UTF-16 code unit, typed (press + release). Surrogate pairs take two calls.
QV_API int QV_CALL qv_char(int codeUnit) QV_NOEXCEPT;
// Absolute move; fractions of the whole virtual desktop, clamped to 0..1.
QV_API int QV_CALL qv_mouse_move(double x, double y) QV_NOEXCEPT;
// 1 right, 2 middle, anything else left.
QV_API int QV_CALL qv_mouse_button(int button, int pressed) QV_NOEXCEPT;
// Wheel units (120 per notch, positive away from the user); remainders carry over.
QV_API int QV_CALL qv_mouse_wheel(int amount) QV_NOEXCEPT;
// This process's main window (visible, not transient): minimise / restore and activate.
QV_API void QV_CALL qv_window_minimize(void) QV_NOEXCEPT;
QV_API void QV_CALL qv_window_to_front(void) QV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif  // QUORVAN_NATIVE_H
