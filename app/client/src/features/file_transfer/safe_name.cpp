/*
 * Prepares file names in two independent steps: replacing unsuitable characters one for one with
 * underscores, and cutting a stem to a UTF-8 byte limit while its tail stays whole.
 */
#include "features/file_transfer/safe_name.h"

#include <algorithm>

namespace qv {

namespace {

qsizetype utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The longest start of `text` whose UTF-8 takes at most `bytes`.
QString leftBytes(const QString& text, qsizetype bytes) {
  qsizetype used = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    // A surrogate without its partner counts three bytes, as its UTF-8 replacement character does.
    const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
    used += utf8Bytes(pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode());
    // With 3 bytes allowed, "aéb" stops at b (1 + 2 + 1 = 4) and gives "aé".
    if (used > bytes) {
      break;
    }
    i += pair ? 2 : 1;
  }
  return text.left(i);
}

}  // namespace

QString replaceUnsafeNameCharacters(QString name) {
  for (QChar& c : name) {
    switch (c.unicode()) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = QLatin1Char('_');
        break;
      default:
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
          c = QLatin1Char('_');
        }
    }
  }
  return name;
}

QString fitName(const QString& stem, const QString& tail) {
  return leftBytes(stem, std::max<qsizetype>(0, kMaxNameBytes - tail.toUtf8().size())) + tail;
}

}  // namespace qv
