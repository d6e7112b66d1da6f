#pragma once

#include <QByteArray>

#include <string_view>

#include "models/json_read.h"
#include "features/direct_path/path_monitor.h"

namespace qv {

class DirectPath;
class FramePipeline;
class SessionRecording;

// The one way in for frames, whichever path brought them: each is noted for its path's figures,
// kept by a running recording (also those the queue's bound drops later), then queued for the
// picture. UI thread only.
class FrameIntake {
 public:
  FrameIntake(DirectPath& direct, SessionRecording& recording, FramePipeline& pipeline)
      : _direct(direct), _recording(recording), _pipeline(pipeline) {}

  void take(QByteArray bytes, FramePath path);
  // A relayed frame in the JSON form of its hub message's arguments.
  void takeRelayed(const Json& arguments);
  // A relayed frame as the Base64 text of its hub message, decoded where it lies.
  void takeRelayedText(std::string_view base64);

 private:
  DirectPath& _direct;
  SessionRecording& _recording;
  FramePipeline& _pipeline;
};

}  // namespace qv
