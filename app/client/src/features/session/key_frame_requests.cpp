/*
 * Spaces out requests with a single-shot timer: one made while it is idle goes out at once, and
 * those made while it runs merge into one sent at its timeout.
 */
#include "features/session/key_frame_requests.h"

#include <utility>

namespace qv {

KeyFrameRequests::KeyFrameRequests(std::function<void()> send, std::chrono::milliseconds interval,
                                   QObject* parent)
    : QObject(parent), _sendOut(std::move(send)) {
  _gate.setSingleShot(true);
  _gate.setInterval(interval);
  connect(&_gate, &QTimer::timeout, this, [this] {
    if (_pending) {
      _send();
    }
  });
}

void KeyFrameRequests::request() {
  if (_gate.isActive()) {
    _pending = true;
  } else {
    _send();
  }
}

void KeyFrameRequests::noteSent() {
  _pending = false;
  _gate.start();
}

void KeyFrameRequests::reset() {
  _pending = false;
  _gate.stop();
}

void KeyFrameRequests::_send() {
  _pending = false;
  // Started before the callback, so a request made inside it waits instead of recursing.
  _gate.start();
  _sendOut();
}

}  // namespace qv
