/*
 * Describes one mouse or keyboard event and the encoder that turns it into a fixed-size message.
 */
#pragma once

#include <QByteArray>

namespace qv {

// These numbers are written into the message as they are, so changing one changes the format.
enum class InputType { mouseMove = 0, mouseDown = 1, mouseUp = 2, mouseWheel = 3, keyDown = 4, keyUp = 5, keyChar = 6 };

enum class MouseButton { left = 0, right = 1, middle = 2 };

struct InputEvent {
  InputType type = InputType::mouseMove;
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::left;
  int wheelDelta = 0;
  int keyCode = 0;

  bool operator==(const InputEvent&) const = default;
};

class InputCodec {
 public:
  static constexpr int kMessageSize = 16;
  static QByteArray encode(const InputEvent& event);
};

}  // namespace qv
