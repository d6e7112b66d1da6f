#pragma once

#include <QColor>

namespace qv::session_colors {

inline const QColor kGreen(0x2E, 0x7D, 0x32);      // Material green 800: text on the bars
inline const QColor kRed(0xE5, 0x39, 0x35);        // Material red 600
inline const QColor kAmber(0xEF, 0x6C, 0x00);      // Material orange 800: a warning readable on the bar
inline const QColor kGreen100(0xC8, 0xE6, 0xC9);   // role chip while controlling
inline const QColor kGrey300(0xE0, 0xE0, 0xE0);    // role chip while watching
inline const QColor kLightBlue(0x81, 0xD4, 0xFA);  // Material light blue 200: active toggles

}  // namespace qv::session_colors
