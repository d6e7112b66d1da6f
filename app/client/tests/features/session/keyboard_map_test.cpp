/*
 * Checks how Qt key events become the key events sent to the remote host, and when the system key
 * grab is held. The builders make QKeyEvents as X11 or Windows would deliver them; the fixture's
 * feed passes each to onKey and logs both what was sent and the returned result. Typed text is
 * expected as a character code, other keys and releases as Windows virtual-key codes. Tables of
 * cases cover the two platforms' native fields, the Windows fixture differing only in the source
 * it sets. The last tests call windowsVkFor and SystemKeys directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>

#include <vector>

#include "features/session/keyboard_map.h"
#include "features/session/system_keys.h"

namespace qv {
namespace {

// X11 keysyms that tell the left key from the right one where Qt gives both the same key: with
// Qt::Key_Shift, 0xFFE1 leads to code 160 and 0xFFE2 to 161.
constexpr quint32 kShiftL = 0xFFE1, kShiftR = 0xFFE2, kControlL = 0xFFE3, kControlR = 0xFFE4,
                  kAltR = 0xFFEA;

// A key event as X11 delivers it: Qt key, modifiers held, keysym, text, auto-repeat.
QKeyEvent key(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods = Qt::NoModifier,
              const QString& text = {}, bool repeat = false, quint32 keysym = 0) {
  // The keysym goes in the native virtual key slot, where Qt puts it on X11; scan code and native
  // modifiers stay 0.
  return QKeyEvent(type, qtKey, mods, 0, keysym, 0, text, repeat);
}
// Text comes before the modifiers here, the reverse of key(), because most presses need only a key
// and its text. A keysym of 0 stands for an event without native key information.
QKeyEvent press(int qtKey, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier,
                quint32 keysym = 0) {
  return key(QEvent::KeyPress, qtKey, mods, text, false, keysym);
}
QKeyEvent release(int qtKey, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier,
                  quint32 keysym = 0) {
  return key(QEvent::KeyRelease, qtKey, mods, text, false, keysym);
}

// What a test compares of an event: kind and code. The code is a Unicode code point for keyChar
// and a virtual key for keyDown and keyUp, so equal numbers can mean different things.
struct Sent {
  InputType type;
  int code;
  bool operator==(const Sent&) const = default;
};

// Lets GoogleTest print readable values when a comparison fails. It must stay in the namespace of
// Sent to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << static_cast<int>(s.type) << ", " << s.code << "}";
}

// Feeds events through the handler and records what reached the host.
class KeyHandlerTest : public ::testing::Test {
 public:
  // Grows over all feeds of a test; a test that looks at one step alone clears it first.
  std::vector<Sent> sent;
  // One entry per feed, also for events that send nothing, so back() is the result of the latest
  // event.
  std::vector<KeyResult> results;
  bool controlling = true;
  KeySource source = KeySource::x11;  // whose native fields the events carry

  // The tests read sent right after this returns, so they depend on onKey calling the sender
  // before it returns, not later.
  void feed(const QKeyEvent& event) {
    results.push_back(onKey(
        controlling, event,
        [this](const InputEvent& e) {
          // A key event has no pointer data: these fields must keep their neutral values, and as
          // Sent leaves them out, this is the one place that checks them.
          EXPECT_EQ(e.x, 0);
          EXPECT_EQ(e.y, 0);
          EXPECT_EQ(e.button, MouseButton::left);
          EXPECT_EQ(e.wheelDelta, 0);
          sent.push_back({e.type, e.keyCode});
        },
        source));
  }
};

constexpr auto Down = InputType::keyDown;
constexpr auto Up = InputType::keyUp;
constexpr auto Char = InputType::keyChar;

// The press sends 97, the code point of "a"; the release sends 65, the virtual key of A, whatever
// the letter's case.
TEST_F(KeyHandlerTest, LetterIsTypedAsCharAndReleasedAsVirtualKey) {
  feed(press(Qt::Key_A, QStringLiteral("a")));
  feed(release(Qt::Key_A, QStringLiteral("a")));  // X11 gives releases text; it does not count
  EXPECT_EQ(sent, (std::vector<Sent>{{Char, 97}, {Up, 65}}));
}

// The first press and two repeats give three characters. The two releases marked auto-repeat send
// nothing, so the host sees a single key-up, from the real release at the end.
TEST_F(KeyHandlerTest, AutoRepeatSendsCharsWithoutReleasesInBetween) {
  feed(press(Qt::Key_A, QStringLiteral("a")));
  for (int i = 0; i < 2; ++i) {  // X11 repeats as release/press pairs marked auto-repeat
    feed(key(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true));
    feed(key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true));
  }
  feed(release(Qt::Key_A));
  EXPECT_EQ(sent, (std::vector<Sent>{{Char, 97}, {Char, 97}, {Char, 97}, {Up, 65}}));
  // The swallowed repeat releases count as handled too, so they are not passed on as unused keys.
  for (KeyResult r : results) EXPECT_EQ(r, KeyResult::handled);
}

// With Shift alone the letter is still typed, as 65 for "A". The 65 after it is the virtual key of
// the release, equal only by coincidence of the two code tables.
TEST_F(KeyHandlerTest, ShiftIsNotACommandModifier) {
  feed(press(Qt::Key_Shift, {}, Qt::ShiftModifier, kShiftL));
  feed(press(Qt::Key_A, QStringLiteral("A"), Qt::ShiftModifier));
  feed(release(Qt::Key_A, {}, Qt::ShiftModifier));
  feed(release(Qt::Key_Shift, {}, Qt::NoModifier, kShiftL));
  EXPECT_EQ(sent, (std::vector<Sent>{{Down, 160}, {Char, 65}, {Up, 65}, {Up, 160}}));
}

// Control turns the key into a command: its text, the control character 3, is not sent, and C goes
// down as virtual key 67 so the host can see the chord.
TEST_F(KeyHandlerTest, ControlCombinationsTravelAsVirtualKeys) {
  feed(press(Qt::Key_Control, {}, Qt::ControlModifier, kControlL));
  feed(press(Qt::Key_C, QStringLiteral("\x03"), Qt::ControlModifier));
  feed(release(Qt::Key_C, {}, Qt::ControlModifier));
  feed(release(Qt::Key_Control, {}, Qt::NoModifier, kControlL));
  EXPECT_EQ(sent, (std::vector<Sent>{{Down, 162}, {Down, 67}, {Up, 67}, {Up, 162}}));
}

// Shift goes up before S, and the host must get that same order: 161 up, then 83, then 163. The
// release of S does not depend on the modifiers it was pressed with.
TEST_F(KeyHandlerTest, ControlShiftSReleasedInPhysicalOrder) {
  feed(press(Qt::Key_Control, {}, Qt::ControlModifier, kControlR));
  feed(press(Qt::Key_Shift, {}, Qt::ControlModifier | Qt::ShiftModifier, kShiftR));
  feed(press(Qt::Key_S, QStringLiteral("\x13"), Qt::ControlModifier | Qt::ShiftModifier));
  feed(release(Qt::Key_Shift, {}, Qt::ControlModifier, kShiftR));
  feed(release(Qt::Key_S, {}, Qt::ControlModifier));
  feed(release(Qt::Key_Control, {}, Qt::NoModifier, kControlR));
  EXPECT_EQ(sent, (std::vector<Sent>{{Down, 163}, {Down, 161}, {Down, 83}, {Up, 161}, {Up, 83}, {Up, 163}}));
}

// Alt rules out typing the text, and on this path the slash has no virtual key to fall back on, so
// nothing is sent and the event is left to others. The Windows table has the same chord reaching
// the host through its reported key.
TEST_F(KeyHandlerTest, CommandHeldKeysWithoutCodeAreIgnored) {
  feed(press(Qt::Key_Slash, QStringLiteral("/"), Qt::AltModifier));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(results.back(), KeyResult::ignored);
}

struct KeyCase {
  const char* name;
  int qtKey;
  const char* text;  // UTF-8; empty for none
  // The press carries all of these; the release keeps only the keypad flag.
  Qt::KeyboardModifiers mods;
  quint32 keysym;
  std::vector<Sent> onPress;
  std::vector<Sent> onRelease;
  // In this table it is ignored exactly where onRelease is empty: a key without a virtual key has
  // nothing to release.
  KeyResult releaseResult;
};

// One press and one release per key; what each sends, and whether the release is consumed.
TEST_F(KeyHandlerTest, KeyTable) {
  // Text alone does not make a key typed: Enter, Tab, Backspace, Escape and Delete bring control
  // characters and go as virtual keys, while Space is typed as 32. A keypad 7 types the same 55 as
  // the main one but sends no release. The emoji is two UTF-16 units and must arrive as the one
  // code point 0x1F600.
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
      {"Right Control", Qt::Key_Control, "", Qt::ControlModifier, kControlR, {{Down, 163}}, {{Up, 163}}, KeyResult::handled},
      {"Insert", Qt::Key_Insert, "", {}, 0xFF63, {{Down, 45}}, {{Up, 45}}, KeyResult::handled},
      {"Home", Qt::Key_Home, "", {}, 0xFF50, {{Down, 36}}, {{Up, 36}}, KeyResult::handled},
      {"keypad Up (Num Lock off)", Qt::Key_Up, "", Qt::KeypadModifier, 0xFF97, {{Down, 38}}, {{Up, 38}}, KeyResult::handled},
      {"Super Left", Qt::Key_Super_L, "", {}, 0xFFEB, {{Down, 91}}, {{Up, 91}}, KeyResult::handled},
      {"Menu (VK_APPS)", Qt::Key_Menu, "", {}, 0xFF67, {{Down, 93}}, {{Up, 93}}, KeyResult::handled},
      // X11 reports AltGr as its own level, never as Control+Alt: there Ctrl+Alt with text is a chord.
      {"Ctrl+Alt+1 on X11", Qt::Key_1, "1", Qt::ControlModifier | Qt::AltModifier, 0, {{Down, 49}}, {{Up, 49}}, KeyResult::handled},
      {"Persian beh", 0x0628, "ب", {}, 0, {{Char, 1576}}, {}, KeyResult::ignored},
      {"slash", Qt::Key_Slash, "/", {}, 0, {{Char, 47}}, {}, KeyResult::ignored},
      {"main digit", Qt::Key_7, "7", {}, 0, {{Char, 55}}, {{Up, 55}}, KeyResult::handled},
      {"keypad digit", Qt::Key_7, "7", Qt::KeypadModifier, 0, {{Char, 55}}, {}, KeyResult::ignored},
      {"emoji (first code point)", 0, "😀", {}, 0, {{Char, 0x1F600}}, {}, KeyResult::ignored},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the press and again before the release, so each is compared by itself and no
    // case sees the events of the one before.
    sent.clear();
    feed(press(c.qtKey, QString::fromUtf8(c.text), c.mods, c.keysym));
    EXPECT_EQ(results.back(), KeyResult::handled);
    EXPECT_EQ(sent, c.onPress);
    sent.clear();
    // The release has no text, so its code must come from the key alone. The keypad flag has to
    // stay, since it is what separates the keypad 7 (no release) from the main 7 (up 55).
    feed(release(c.qtKey, {}, c.mods & Qt::KeypadModifier, c.keysym));
    EXPECT_EQ(sent, c.onRelease);
    EXPECT_EQ(results.back(), c.releaseResult);
  }
}

// Without control a key is neither sent nor consumed, with or without text, so the local side can
// still use it.
TEST_F(KeyHandlerTest, NothingIsSentWithoutControl) {
  controlling = false;
  feed(press(Qt::Key_A, QStringLiteral("a")));
  feed(press(Qt::Key_F5));
  feed(release(Qt::Key_F5));
  EXPECT_TRUE(sent.empty());
  for (KeyResult r : results) EXPECT_EQ(r, KeyResult::ignored);
}

TEST_F(KeyHandlerTest, HeldKeysAreReleasedNewestFirst) {
  HeldKeys held;
  // Does what a session does with the two parts: each event sent is also noted as held or let go.
  // It passes no source, so the default of onKey applies.
  const auto feedHeld = [&](const QKeyEvent& event) {
    onKey(true, event, [&](const InputEvent& e) {
      held.note(e);
      sent.push_back({e.type, e.keyCode});
    });
  };
  feedHeld(press(Qt::Key_Control, {}, Qt::ControlModifier, kControlL));
  feedHeld(press(Qt::Key_Alt, {}, Qt::ControlModifier | Qt::AltModifier));
  // A repeat must not hold the key twice: a single release of 164 is expected below.
  feedHeld(key(QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, {}, true));  // repeat
  feedHeld(press(Qt::Key_A, QStringLiteral("a")));  // typed text holds nothing
  feedHeld(press(Qt::Key_F5));
  feedHeld(release(Qt::Key_F5));
  // Drops the events of the typing itself, leaving only what releaseAll sends.
  sent.clear();
  held.releaseAll([&](const InputEvent& e) { sent.push_back({e.type, e.keyCode}); });
  // Control (162) went down first and Alt (164) second, so Alt is let go first. F5 is absent as it
  // was already released, and the typed letter never counted as held.
  EXPECT_EQ(sent, (std::vector<Sent>{{Up, 164}, {Up, 162}}));
  EXPECT_TRUE(held.held().empty());
}

// A key event as Windows delivers it through Qt: scan code (0x100 = extended), the virtual key
// as Windows reported it (VK_CONTROL, not VK_RCONTROL), and Qt's native modifier bits.
constexpr quint32 kWinControlL = 0x02, kWinAltL = 0x04, kWinAltR = 0x40, kWinExtended = 0x01000000;

QKeyEvent winKey(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods, quint32 scan, quint32 vk,
                 quint32 nativeMods, const QString& text = {}) {
  // The reported virtual key sits in the same slot that holds the keysym on X11, which is why
  // onKey must be told the source of the event.
  return QKeyEvent(type, qtKey, mods, scan, vk, nativeMods, text);
}

// Like KeyCase with the Windows native fields, but without an expected release result: run() does
// not check that one.
struct WinKeyCase {
  const char* name;
  int qtKey;
  Qt::KeyboardModifiers mods;
  quint32 scan;
  quint32 vk;
  quint32 nativeMods;
  const char* text;  // UTF-8
  std::vector<Sent> onPress;
  std::vector<Sent> onRelease;
};

// Reuses the X11 fixture's feed and logs; only the source changes, so both platforms are held to
// the same checks.
class WindowsKeyTest : public KeyHandlerTest {
 public:
  WindowsKeyTest() { source = KeySource::windows; }

  // The release repeats the press's modifiers and native fields but has no text. A key typed
  // through AltGr is thus released while Control and Alt still show as held, and must still give
  // its virtual key.
  void run(const std::vector<WinKeyCase>& cases) {
    for (const WinKeyCase& c : cases) {
      SCOPED_TRACE(c.name);
      sent.clear();
      feed(winKey(QEvent::KeyPress, c.qtKey, c.mods, c.scan, c.vk, c.nativeMods, QString::fromUtf8(c.text)));
      EXPECT_EQ(results.back(), KeyResult::handled);
      EXPECT_EQ(sent, c.onPress);
      sent.clear();
      feed(winKey(QEvent::KeyRelease, c.qtKey, c.mods, c.scan, c.vk, c.nativeMods));
      EXPECT_EQ(sent, c.onRelease);
    }
  }
};

constexpr auto CtrlAlt = Qt::ControlModifier | Qt::AltModifier;

// AltGr is Control+Alt on Windows (left Control faked, right Alt real). What it types is text;
// a Ctrl+Alt chord types nothing, or a control character.
TEST_F(WindowsKeyTest, AltGrTypesTextAndCtrlAltChordsStayChords) {
  const quint32 altGr = kWinControlL | kWinAltR;
  // Control and Alt together with printable text is typing: AltGr+Q sends character 64 for "@",
  // then releases 0x51, the Q key. No text, or a control character such as 0x14, makes it a chord.
  // So does Alt without Control, or the Windows key held as well, even when there is printable
  // text.
  run({
      {"AltGr+Q (German @)", Qt::Key_At, CtrlAlt, 0x10, 0x51, altGr, "@", {{Char, '@'}}, {{Up, 0x51}}},
      {"AltGr+E (euro)", Qt::Key_E, CtrlAlt, 0x12, 0x45, altGr, "€", {{Char, 0x20AC}}, {{Up, 0x45}}},
      {"AltGr+7 (brace)", Qt::Key_BraceLeft, CtrlAlt, 0x08, 0x37, altGr, "{", {{Char, '{'}}, {{Up, 0x37}}},
      {"AltGr+Shift+Q keeps Shift", Qt::Key_Q, CtrlAlt | Qt::ShiftModifier, 0x10, 0x51, altGr | 0x01, "Ω",
       {{Char, 0x03A9}}, {{Up, 0x51}}},
      {"left Ctrl+Alt typing through AltGr", Qt::Key_At, CtrlAlt, 0x10, 0x51, kWinControlL | kWinAltL, "@",
       {{Char, '@'}}, {{Up, 0x51}}},
      {"Ctrl+Alt+T, no text", Qt::Key_T, CtrlAlt, 0x14, 0x54, kWinControlL | kWinAltL, "", {{Down, 0x54}}, {{Up, 0x54}}},
      {"Ctrl+Alt+T, control text", Qt::Key_T, CtrlAlt, 0x14, 0x54, kWinControlL | kWinAltL, "\x14",
       {{Down, 0x54}}, {{Up, 0x54}}},
      {"Ctrl+Alt+Delete", Qt::Key_Delete, CtrlAlt, 0x153, 0x2E, kWinControlL | kWinAltL | kWinExtended, "\x7f",
       {{Down, 0x2E}}, {{Up, 0x2E}}},
      {"Alt alone with text is a chord", Qt::Key_F, Qt::AltModifier, 0x21, 0x46, kWinAltL, "f", {{Down, 0x46}},
       {{Up, 0x46}}},
      {"Ctrl+Alt+Win with text is a chord", Qt::Key_At, CtrlAlt | Qt::MetaModifier, 0x10, 0x51, altGr | 0x08, "@",
       {{Down, 0x51}}, {{Up, 0x51}}},
  });
}

// The virtual key Windows reported wins; its sided and extended forms come from the scan code.
// The input message has room for the virtual key only (no extended flag), so the host tells
// keys apart by distinct codes: numpad Enter and the keypad arrows share theirs with the main ones.
TEST_F(WindowsKeyTest, ExtendedAndSidedKeysTravelWithTheirVirtualKeys) {
  // Windows reports 0x11 for both Control keys; scan code 0x11D has the extended bit and gives
  // 0xA3, 0x1D gives 0xA2. Right Shift is not extended and is known by scan code 0x36 instead. The
  // extended bit in the native modifiers is enough by itself for right Alt. A reported 0xE5 is not
  // sent: Qt::Key_Left gives 37 in its place.
  run({
      {"left Control", Qt::Key_Control, Qt::ControlModifier, 0x1D, 0x11, kWinControlL, "", {{Down, 0xA2}}, {{Up, 0xA2}}},
      {"right Control", Qt::Key_Control, Qt::ControlModifier, 0x11D, 0x11, 0x20 | kWinExtended, "", {{Down, 0xA3}},
       {{Up, 0xA3}}},
      {"left Alt", Qt::Key_Alt, Qt::AltModifier, 0x38, 0x12, kWinAltL, "", {{Down, 0xA4}}, {{Up, 0xA4}}},
      {"right Alt", Qt::Key_Alt, Qt::AltModifier, 0x138, 0x12, kWinAltR | kWinExtended, "", {{Down, 0xA5}}, {{Up, 0xA5}}},
      {"right Alt, extended bit in modifiers only", Qt::Key_Alt, Qt::AltModifier, 0x38, 0x12, kWinAltR | kWinExtended,
       "", {{Down, 0xA5}}, {{Up, 0xA5}}},
      {"AltGr named by Qt", Qt::Key_AltGr, {}, 0x138, 0x12, kWinAltR | kWinExtended, "", {{Down, 0xA5}}, {{Up, 0xA5}}},
      {"left Shift", Qt::Key_Shift, Qt::ShiftModifier, 0x2A, 0x10, 0x01, "", {{Down, 0xA0}}, {{Up, 0xA0}}},
      {"right Shift", Qt::Key_Shift, Qt::ShiftModifier, 0x36, 0x10, 0x10, "", {{Down, 0xA1}}, {{Up, 0xA1}}},
      {"left Windows key", Qt::Key_Meta, Qt::MetaModifier, 0x15B, 0x5B, 0x08, "", {{Down, 0x5B}}, {{Up, 0x5B}}},
      {"right Windows key", Qt::Key_Meta, Qt::MetaModifier, 0x15C, 0x5C, 0x80, "", {{Down, 0x5C}}, {{Up, 0x5C}}},
      {"Applications key", Qt::Key_Menu, {}, 0x15D, 0x5D, kWinExtended, "", {{Down, 0x5D}}, {{Up, 0x5D}}},
      {"numpad Enter", Qt::Key_Enter, Qt::KeypadModifier, 0x11C, 0x0D, kWinExtended, "\r", {{Down, 0x0D}}, {{Up, 0x0D}}},
      {"Up", Qt::Key_Up, {}, 0x148, 0x26, kWinExtended, "", {{Down, 0x26}}, {{Up, 0x26}}},
      {"keypad Up (Num Lock off)", Qt::Key_Up, Qt::KeypadModifier, 0x48, 0x26, 0, "", {{Down, 0x26}}, {{Up, 0x26}}},
      {"Insert", Qt::Key_Insert, {}, 0x152, 0x2D, kWinExtended, "", {{Down, 0x2D}}, {{Up, 0x2D}}},
      {"Delete", Qt::Key_Delete, {}, 0x153, 0x2E, kWinExtended, "\x7f", {{Down, 0x2E}}, {{Up, 0x2E}}},
      {"Home", Qt::Key_Home, {}, 0x147, 0x24, kWinExtended, "", {{Down, 0x24}}, {{Up, 0x24}}},
      {"End", Qt::Key_End, {}, 0x14F, 0x23, kWinExtended, "", {{Down, 0x23}}, {{Up, 0x23}}},
      {"Page Up", Qt::Key_PageUp, {}, 0x149, 0x21, kWinExtended, "", {{Down, 0x21}}, {{Up, 0x21}}},
      {"Page Down", Qt::Key_PageDown, {}, 0x151, 0x22, kWinExtended, "", {{Down, 0x22}}, {{Up, 0x22}}},
      // Keys Qt has no virtual key for in its own table still reach the host.
      {"Alt+slash (VK_OEM_2)", Qt::Key_Slash, Qt::AltModifier, 0x35, 0xBF, kWinAltL, "/", {{Down, 0xBF}}, {{Up, 0xBF}}},
      {"F13", Qt::Key_F13, {}, 0x64, 0x7C, 0, "", {{Down, 0x7C}}, {{Up, 0x7C}}},
      {"keypad 7 typed", Qt::Key_7, Qt::KeypadModifier, 0x47, 0x67, 0, "7", {{Char, '7'}}, {{Up, 0x67}}},
      // Without a reported virtual key (a synthesised event, an IME's VK_PROCESSKEY) the Qt key decides.
      {"synthesised F5", Qt::Key_F5, {}, 0, 0, 0, "", {{Down, 116}}, {{Up, 116}}},
      {"IME processing", Qt::Key_Left, {}, 0x14B, 0xE5, kWinExtended, "", {{Down, 37}}, {{Up, 37}}},
  });
}

// The last field picks the right-hand key: Meta is 91 without it and 92 with it. Letters and
// digits use their ASCII codes, Z being 90 and 0 being 48. With the middle field set, the digit
// has no code, in line with the keypad digit in KeyTable.
TEST(WindowsVkFor, SpecialKeysLettersAndDigits) {
  EXPECT_EQ(windowsVkFor({Qt::Key_Shift, false, true}), 161);
  EXPECT_EQ(windowsVkFor({Qt::Key_Meta, false, false}), 91);
  EXPECT_EQ(windowsVkFor({Qt::Key_Meta, false, true}), 92);
  EXPECT_EQ(windowsVkFor({Qt::Key_Insert, false, false}), 45);
  EXPECT_EQ(windowsVkFor({Qt::Key_CapsLock, false, false}), 20);
  EXPECT_EQ(windowsVkFor({Qt::Key_Z, false, false}), 90);
  EXPECT_EQ(windowsVkFor({Qt::Key_0, false, false}), 48);
  EXPECT_EQ(windowsVkFor({Qt::Key_0, true, false}), std::nullopt);
  // No code comes from the Qt key here, yet F13 works on Windows, where the reported 0x7C is used.
  EXPECT_EQ(windowsVkFor({Qt::Key_F13, false, false}), std::nullopt);
  EXPECT_EQ(windowsVkFor({Qt::Key_Comma, false, false}), std::nullopt);
}

// The grab is taken once when all three hold and given back once when any stops, or at the end.
TEST(SystemKeysTest, TakesTheGrabOnlyWhileWantedFocusedAndControlling) {
  // Kept outside the grab, so the log can still be read after SystemKeys and its grab are gone.
  struct Calls {
    std::vector<bool> log;  // true: take, false: release
  };
  struct FakeGrab : SystemKeyGrab {
    Calls* calls;
    // Only borrows the log; calls is declared before the inner block and so outlives the grab.
    explicit FakeGrab(Calls* c) : calls(c) {}
    void take() override { calls->log.push_back(true); }
    void release() override { calls->log.push_back(false); }
  };
  Calls calls;
  {
    // The block ends the life of keys while the grab is taken, to show that destruction gives it
    // back.
    SystemKeys keys(std::make_unique<FakeGrab>(&calls));
    keys.setControlling(true);
    keys.setFocused(true);
    EXPECT_FALSE(keys.taken());  // not asked for
    keys.setWanted(true);
    // Asking twice must not take twice; the log has one entry for both calls.
    keys.setWanted(true);
    EXPECT_TRUE(keys.taken());
    keys.setFocused(false);  // a dialog, the chat, another window
    keys.setFocused(false);
    keys.setFocused(true);
    keys.setControlling(false);  // the session ended or control was taken back
    // Focus alone does not bring the grab back once control is gone.
    keys.setFocused(true);
    EXPECT_FALSE(keys.taken());
    keys.setControlling(true);
    EXPECT_TRUE(keys.taken());
  }
  // In order: wanted takes, focus lost releases, focus back takes, control lost releases, control
  // back takes, and the destructor releases. The repeated calls add nothing.
  EXPECT_EQ(calls.log, (std::vector<bool>{true, false, true, false, true, false}));
}

}  // namespace
}  // namespace qv
