/*
 * Checks how key events become input for the host: printable text travels as a character code,
 * while other keys, command combinations and releases travel as Windows virtual key codes. The
 * fixture passes each event to onKey and keeps two lists, the input that was sent and the result
 * for each event, which the tests compare with exact sequences. Further tests cover HeldKeys,
 * which remembers keys that are down so they can be released together, and windowsVkFor, the key
 * lookup on its own.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>

#include <vector>

#include "features/session/keyboard_map.h"

namespace qv {
namespace {

// Qt reports the same key for the left and right Shift or Control; the keysym is what tells the
// sides apart.
constexpr quint32 kShiftL = 0xFFE1, kShiftR = 0xFFE2, kControlL = 0xFFE3, kControlR = 0xFFE4,
                  kAltR = 0xFFEA;

// A key event as X11 delivers it: Qt key, modifiers held, keysym, text, auto-repeat.
QKeyEvent key(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods = Qt::NoModifier,
              const QString& text = {}, bool repeat = false, quint32 keysym = 0) {
  // The keysym goes in as the native virtual key; the scan code and the native modifiers stay 0.
  return QKeyEvent(type, qtKey, mods, 0, keysym, 0, text, repeat);
}
QKeyEvent press(int qtKey, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier,
                quint32 keysym = 0) {
  return key(QEvent::KeyPress, qtKey, mods, text, false, keysym);
}
QKeyEvent release(int qtKey, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier,
                  quint32 keysym = 0) {
  return key(QEvent::KeyRelease, qtKey, mods, text, false, keysym);
}

// Just the two fields that differ between keys. The feed method checks the others, which must keep
// their defaults for each key event.
struct Sent {
  InputType type;
  int code;
  bool operator==(const Sent&) const = default;
};

// Lets a failed comparison print the sequences as readable pairs.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << static_cast<int>(s.type) << ", " << s.code << "}";
}

// Feeds events through the handler and records what reached the host.
class KeyHandlerTest : public ::testing::Test {
 protected:
  std::vector<Sent> sent;
  std::vector<KeyResult> results;
  bool controlling = true;

  // Adds one result per event even when nothing is sent, so results and events stay in step while
  // sent may be shorter or longer.
  void feed(const QKeyEvent& event) {
    results.push_back(onKey(controlling, event, [this](const InputEvent& e) {
      EXPECT_EQ(e.x, 0);
      EXPECT_EQ(e.y, 0);
      EXPECT_EQ(e.button, MouseButton::left);
      EXPECT_EQ(e.wheelDelta, 0);
      sent.push_back({e.type, e.keyCode});
    }));
  }
};

constexpr auto Down = InputType::keyDown;
constexpr auto Up = InputType::keyUp;
constexpr auto Char = InputType::keyChar;

// The two numbers come from different sets: 97 is the character "a", 65 the virtual key of the A
// key, which is the same for both cases.
TEST_F(KeyHandlerTest, LetterIsTypedAsCharAndReleasedAsVirtualKey) {
  feed(press(Qt::Key_A, QStringLiteral("a")));
  feed(release(Qt::Key_A, QStringLiteral("a")));  // X11 gives releases text; it does not count
  EXPECT_EQ(sent, (std::vector<Sent>{{Char, 97}, {Up, 65}}));
}

// The repeated releases are handled but send nothing. One press and two repeats give three
// characters, and the final release gives the one key up.
TEST_F(KeyHandlerTest, AutoRepeatSendsCharsWithoutReleasesInBetween) {
  feed(press(Qt::Key_A, QStringLiteral("a")));
  for (int i = 0; i < 2; ++i) {  // X11 repeats as release/press pairs marked auto-repeat
    feed(key(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true));
    feed(key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true));
  }
  feed(release(Qt::Key_A));
  EXPECT_EQ(sent, (std::vector<Sent>{{Char, 97}, {Char, 97}, {Char, 97}, {Up, 65}}));
  for (KeyResult r : results) EXPECT_EQ(r, KeyResult::handled);
}

// With Shift held the letter is still typed as text. The two 65s differ in meaning: first the
// character "A", then the virtual key being released.
TEST_F(KeyHandlerTest, ShiftIsNotACommandModifier) {
  feed(press(Qt::Key_Shift, {}, Qt::ShiftModifier, kShiftL));
  feed(press(Qt::Key_A, QStringLiteral("A"), Qt::ShiftModifier));
  feed(release(Qt::Key_A, {}, Qt::ShiftModifier));
  feed(release(Qt::Key_Shift, {}, Qt::NoModifier, kShiftL));
  EXPECT_EQ(sent, (std::vector<Sent>{{Down, 160}, {Char, 65}, {Up, 65}, {Up, 160}}));
}

// With Control held the text is a control character, so the key itself is sent instead: 67 going
// down, not character 3.
TEST_F(KeyHandlerTest, ControlCombinationsTravelAsVirtualKeys) {
  feed(press(Qt::Key_Control, {}, Qt::ControlModifier, kControlL));
  feed(press(Qt::Key_C, QStringLiteral("\x03"), Qt::ControlModifier));
  feed(release(Qt::Key_C, {}, Qt::ControlModifier));
  feed(release(Qt::Key_Control, {}, Qt::NoModifier, kControlL));
  EXPECT_EQ(sent, (std::vector<Sent>{{Down, 162}, {Down, 67}, {Up, 67}, {Up, 162}}));
}

// Shift goes up before S, and the host must see that same order. The right-hand keysyms give 163
// and 161, where the left-hand keys give 162 and 160.
TEST_F(KeyHandlerTest, ControlShiftSReleasedInPhysicalOrder) {
  feed(press(Qt::Key_Control, {}, Qt::ControlModifier, kControlR));
  feed(press(Qt::Key_Shift, {}, Qt::ControlModifier | Qt::ShiftModifier, kShiftR));
  feed(press(Qt::Key_S, QStringLiteral("\x13"), Qt::ControlModifier | Qt::ShiftModifier));
  feed(release(Qt::Key_Shift, {}, Qt::ControlModifier, kShiftR));
  feed(release(Qt::Key_S, {}, Qt::ControlModifier));
  feed(release(Qt::Key_Control, {}, Qt::NoModifier, kControlR));
  EXPECT_EQ(sent, (std::vector<Sent>{{Down, 163}, {Down, 161}, {Down, 83}, {Up, 161}, {Up, 83}, {Up, 163}}));
}

// While Alt is held text is not used, and the slash has no virtual key code here, so nothing is
// left to send. Without Alt the same key is typed as character 47, as the table below shows.
TEST_F(KeyHandlerTest, CommandHeldKeysWithoutCodeAreIgnored) {
  feed(press(Qt::Key_Slash, QStringLiteral("/"), Qt::AltModifier));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(results.back(), KeyResult::ignored);
}

// An empty onRelease goes with an ignored result: the key was typed as text and has no virtual key
// code to release.
struct KeyCase {
  const char* name;
  int qtKey;
  const char* text;  // UTF-8; empty for none
  Qt::KeyboardModifiers mods;
  quint32 keysym;
  std::vector<Sent> onPress;
  std::vector<Sent> onRelease;
  KeyResult releaseResult;
};

// One press and one release per key; what each sends, and whether the release is consumed.
TEST_F(KeyHandlerTest, KeyTable) {
  // Enter, Tab, Escape and the like carry text too, but it is a control character, so they go as
  // virtual keys; a space is printable and goes as a character. The emoji takes two UTF-16 units
  // and must arrive as the single code point 0x1F600, not as two halves.
  const std::vector<KeyCase> cases = {
      {"F5", Qt::Key_F5, "", {}, 0, {{Down, 116}}, {{Up, 116}}, KeyResult::handled},
      {"F1", Qt::Key_F1, "", {}, 0, {{Down, 112}}, {{Up, 112}}, KeyResult::handled},
      {"F12", Qt::Key_F12, "", {}, 0, {{Down, 123}}, {{Up, 123}}, KeyResult::handled},
      {"numpad Enter", Qt::Key_Enter, "\r", Qt::KeypadModifier, 0, {{Down, 13}}, {{Up, 13}}, KeyResult::handled},
      {"Enter", Qt::Key_Return, "\r", {}, 0, {{Down, 13}}, {{Up, 13}}, KeyResult::handled},
      {"Tab", Qt::Key_Tab, "\t", {}, 0, {{Down, 9}}, {{Up, 9}}, KeyResult::handled},
      {"Backspace", Qt::Key_Backspace, "\b", {}, 0, {{Down, 8}}, {{Up, 8}}, KeyResult::handled},
      {"Escape", Qt::Key_Escape, "\x1b", {}, 0, {{Down, 27}}, {{Up, 27}}, KeyResult::handled},
      {"Delete", Qt::Key_Delete, "\x7f", {}, 0, {{Down, 46}}, {{Up, 46}}, KeyResult::handled},
      {"Space", Qt::Key_Space, " ", {}, 0, {{Char, 32}}, {{Up, 32}}, KeyResult::handled},
      {"Arrow Left", Qt::Key_Left, "", {}, 0, {{Down, 37}}, {{Up, 37}}, KeyResult::handled},
      {"Page Down", Qt::Key_PageDown, "", {}, 0, {{Down, 34}}, {{Up, 34}}, KeyResult::handled},
      {"Right Alt (AltGr)", Qt::Key_AltGr, "", {}, kAltR, {{Down, 165}}, {{Up, 165}}, KeyResult::handled},
      {"Persian beh", 0x0628, "ب", {}, 0, {{Char, 1576}}, {}, KeyResult::ignored},
      {"slash", Qt::Key_Slash, "/", {}, 0, {{Char, 47}}, {}, KeyResult::ignored},
      {"main digit", Qt::Key_7, "7", {}, 0, {{Char, 55}}, {{Up, 55}}, KeyResult::handled},
      {"keypad digit", Qt::Key_7, "7", Qt::KeypadModifier, 0, {{Char, 55}}, {}, KeyResult::ignored},
      {"emoji (first code point)", 0, "😀", {}, 0, {{Char, 0x1F600}}, {}, KeyResult::ignored},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the press and again before the release, so each is compared on its own.
    sent.clear();
    feed(press(c.qtKey, QString::fromUtf8(c.text), c.mods, c.keysym));
    EXPECT_EQ(results.back(), KeyResult::handled);
    EXPECT_EQ(sent, c.onPress);
    sent.clear();
    // The keypad flag stays on for the release because it decides the outcome: the main 7 releases
    // 55, while the keypad 7 has no code and its release is ignored.
    feed(release(c.qtKey, {}, c.mods & Qt::KeypadModifier, c.keysym));
    EXPECT_EQ(sent, c.onRelease);
    EXPECT_EQ(results.back(), c.releaseResult);
  }
}

// F5 has a virtual key code and would be sent with control, so the flag alone is what stops it.
TEST_F(KeyHandlerTest, NothingIsSentWithoutControl) {
  controlling = false;
  feed(press(Qt::Key_A, QStringLiteral("a")));
  feed(press(Qt::Key_F5));
  feed(release(Qt::Key_F5));
  EXPECT_TRUE(sent.empty());
  for (KeyResult r : results) EXPECT_EQ(r, KeyResult::ignored);
}

// Covers keys still down when input stops: each gets one key up, in the reverse of the order they
// were pressed.
TEST_F(KeyHandlerTest, HeldKeysAreReleasedNewestFirst) {
  HeldKeys held;
  const auto feedHeld = [&](const QKeyEvent& event) {
    onKey(true, event, [&](const InputEvent& e) {
      held.note(e);
      sent.push_back({e.type, e.keyCode});
    });
  };
  feedHeld(press(Qt::Key_Control, {}, Qt::ControlModifier, kControlL));
  feedHeld(press(Qt::Key_Alt, {}, Qt::ControlModifier | Qt::AltModifier));
  // A repeat must not be noted as a second key, or Alt would be released twice.
  feedHeld(key(QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, {}, true));  // repeat
  feedHeld(press(Qt::Key_A, QStringLiteral("a")));  // typed text holds nothing
  feedHeld(press(Qt::Key_F5));
  feedHeld(release(Qt::Key_F5));
  // Drops what the presses sent, so that only the output of releaseAll is compared.
  sent.clear();
  held.releaseAll([&](const InputEvent& e) { sent.push_back({e.type, e.keyCode}); });
  // Alt (164) was pressed after Control (162), so it comes up first. F5 is absent because its own
  // release already took it off the list, and the letter was never on it.
  EXPECT_EQ(sent, (std::vector<Sent>{{Up, 164}, {Up, 162}}));
  EXPECT_TRUE(held.held().empty());
}

// The second value marks a keypad key and the third the right-hand one of a pair: Meta gives 91 on
// the left and 92 on the right.
TEST(WindowsVkFor, SpecialKeysLettersAndDigits) {
  EXPECT_EQ(windowsVkFor({Qt::Key_Shift, false, true}), 161);
  EXPECT_EQ(windowsVkFor({Qt::Key_Meta, false, false}), 91);
  EXPECT_EQ(windowsVkFor({Qt::Key_Meta, false, true}), 92);
  EXPECT_EQ(windowsVkFor({Qt::Key_Insert, false, false}), 45);
  EXPECT_EQ(windowsVkFor({Qt::Key_CapsLock, false, false}), 20);
  EXPECT_EQ(windowsVkFor({Qt::Key_Z, false, false}), 90);
  EXPECT_EQ(windowsVkFor({Qt::Key_0, false, false}), 48);
  // The main 0 has code 48, but a keypad 0 has none, so it can be typed as text but not sent as a
  // key.
  EXPECT_EQ(windowsVkFor({Qt::Key_0, true, false}), std::nullopt);
  // The function keys with a code end before this one: F12 gives 123 in the table above, F13
  // nothing.
  EXPECT_EQ(windowsVkFor({Qt::Key_F13, false, false}), std::nullopt);
  EXPECT_EQ(windowsVkFor({Qt::Key_Comma, false, false}), std::nullopt);
}

}  // namespace
}  // namespace qv
