#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "codecs/input_codec.h"

class QKeyEvent;

namespace qv {

// A key by its meaning in the current layout: the Qt key, with the keypad and the right-hand
// modifiers told apart (keypad digits are not the main digits; Shift Left is not Shift Right).
// On Windows the event also names the exact virtual key, which then wins.
struct LogicalKey {
  int qtKey = 0;  // Qt::Key
  bool keypad = false;
  bool right = false;
  int vk = 0;  // the Windows virtual key the operator's own Windows reported, sided; 0 if none

  bool operator==(const LogicalKey&) const = default;
};

// Whose native fields a key event carries: X11 keysyms, or Windows virtual keys and scan codes
// (bit 0x100 of the scan code is the extended-key bit). Tests feed either on any platform.
enum class KeySource { x11, windows };
#if defined(Q_OS_WIN)
inline constexpr KeySource kNativeKeySource = KeySource::windows;
#else
inline constexpr KeySource kNativeKeySource = KeySource::x11;
#endif

// The Windows virtual-key code: the reported one when there is one, else that of a special key,
// a letter (upper case), a main digit or F1 to F12.
std::optional<int> windowsVkFor(const LogicalKey& key);

// Where the logical key of a Qt key event comes from: the Qt key, Qt::KeypadModifier, and the
// native key where Qt merges left and right (the keysym on X11, the virtual key or scan code
// on Windows).
LogicalKey logicalKeyOf(const QKeyEvent& event, KeySource source = kNativeKeySource);

enum class KeyKind { press, repeat, release };
enum class KeyResult { handled, ignored };

// A key event as the remote session's key handler sees it. Releases carry no text.
struct KeyInput {
  KeyKind kind = KeyKind::press;
  LogicalKey key;
  QString text;
  bool commandHeld = false;  // Control, Alt or Meta, either side
};

// Qt delivers auto-repeat as release/press pairs; the release half is nullopt (nothing to do).
// On Windows, Control and Alt held together with printable text is AltGr typing (Windows itself
// reads Ctrl+Alt as AltGr), so that text counts as typed, not as a chord.
std::optional<KeyInput> keyInputOf(const QKeyEvent& event, KeySource source = kNativeKeySource);

using InputSink = std::function<void(const InputEvent&)>;

// The session's key handler: typed text travels as keyChar, everything else (and everything
// with Control, Alt or Meta) as virtual-key presses and releases. `controlling` is whether the
// operator's role is controller.
KeyResult onKey(bool controlling, const KeyInput& input, const InputSink& send);
KeyResult onKey(bool controlling, const QKeyEvent& event, const InputSink& send,
               KeySource source = kNativeKeySource);

// Virtual keys pressed on the host and not released yet. When the session screen loses the
// keyboard (the operator switches windows with Alt+Tab, a dialog opens), their releases would
// never come and the host would keep Alt or Control held; releaseAll sends them.
class HeldKeys {
 public:
  // Watches what the handler sends: keyDown holds a key, keyUp lets it go.
  void note(const InputEvent& event);
  // keyUp for every held key, the newest first; afterwards nothing is held.
  void releaseAll(const InputSink& send);
  const std::vector<int>& held() const { return _held; }

 private:
  std::vector<int> _held;
};

}  // namespace qv
