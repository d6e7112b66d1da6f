/*
 * Unpacks both relayed forms to raw bytes and passes them to the shared take(); a payload that
 * does not unpack is dropped before it is noted, recorded or queued.
 */
#include "features/session/frame_intake.h"

#include <optional>

#include "common/base64.h"
#include "common/payload_bytes.h"
#include "features/direct_path/direct_path.h"
#include "features/session/frame_pipeline.h"
#include "features/session/session_recording.h"

namespace qv {

void FrameIntake::take(QByteArray bytes, FramePath path) {
  _direct.monitor().noteFrame(path);
  // Must come before the enqueue, which moves the bytes away.
  _recording.take(bytes);
  _pipeline._enqueueFrame(std::move(bytes));
}

void FrameIntake::takeRelayed(const Json& arguments) {
  if (!arguments.is_array() || arguments.empty()) {
    return;
  }
  if (std::optional<QByteArray> bytes = payloadToBytes(arguments[0])) {
    take(std::move(*bytes), FramePath::relay);
  }
}

void FrameIntake::takeRelayedText(std::string_view base64) {
  if (std::optional<QByteArray> bytes = decodeBase64(base64)) {
    take(std::move(*bytes), FramePath::relay);
  }
}

}  // namespace qv
