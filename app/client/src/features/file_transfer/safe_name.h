#pragma once

#include <QString>

namespace qv {

// The longest name most file systems take, in bytes of UTF-8.
inline constexpr qsizetype kMaxNameBytes = 255;

// A name from outside with every character that could leave a folder, is not allowed in Windows
// names, or would make it read other than it is (controls, bidi overrides and other format
// characters) replaced by "_".
QString replaceUnsafeNameCharacters(QString name);

// `stem` followed by `tail` (a number, an extension), shortened at the stem's end so that the
// whole takes at most kMaxNameBytes of UTF-8; a character is never split.
QString fitName(const QString& stem, const QString& tail);

}  // namespace qv
