#include "core/theme/text_direction.h"

#include <QGuiApplication>
#include <QLabel>
#include <QStringView>

namespace qv {

Qt::LayoutDirection paragraphDirection(const QString& text, Qt::LayoutDirection fallback) {
  // The first strong letter outside isolates decides, as the Unicode bidi rules' P2 and P3 say.
  int isolates = 0;
  const QStringView view(text);
  for (qsizetype i = 0; i < view.size(); ++i) {
    char32_t code = view[i].unicode();
    if (QChar::isHighSurrogate(code) && i + 1 < view.size() && view[i + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(view[i], view[i + 1]);
      ++i;
    }
    switch (QChar::direction(code)) {
      case QChar::DirLRI:
      case QChar::DirRLI:
      case QChar::DirFSI:
        ++isolates;
        break;
      case QChar::DirPDI:
        if (isolates > 0) {
          --isolates;
        }
        break;
      case QChar::DirL:
        if (isolates == 0) {
          return Qt::LeftToRight;
        }
        break;
      case QChar::DirR:
      case QChar::DirAL:
        if (isolates == 0) {
          return Qt::RightToLeft;
        }
        break;
      default:
        break;
    }
  }
  return fallback;
}

void setDirectedText(QLabel* label, const QString& text, Qt::LayoutDirection screen) {
  label->setTextFormat(Qt::PlainText);  // outside text, never markup
  // Qt draws a plain label's text in the direction of its first strong letter and falls back to
  // left to right without one; a text of digits and punctuation only takes the screen's
  // direction instead, through an invisible mark in front (U+200E or U+200F).
  const bool hasStrong = paragraphDirection(text, Qt::LayoutDirectionAuto) != Qt::LayoutDirectionAuto;
  const Qt::LayoutDirection direction = paragraphDirection(text, screen);
  if (!hasStrong && !text.isEmpty()) {
    label->setText(QChar(direction == Qt::RightToLeft ? 0x200f : 0x200e) + text);
  } else {
    label->setText(text);
  }
  // Layouts that do follow the widget (a selectable or rich label) agree with the drawing.
  label->setLayoutDirection(direction);
  // The start edge of the screen, named absolutely so the label's own direction cannot mirror it.
  const Qt::Alignment start = screen == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  label->setAlignment(Qt::AlignAbsolute | start | (label->alignment() & Qt::AlignVertical_Mask));
}

void setDirectedText(QLabel* label, const QString& text) {
  setDirectedText(label, text, QGuiApplication::layoutDirection());
}

QString isolated(const QString& text) { return QChar(0x2068) + text + QChar(0x2069); }

// --- Codes and numbers inside a line of ours ---------------------------------------------------
QString isolatedLeftToRight(const QString& text) { return QChar(0x2066) + text + QChar(0x2069); }

}  // namespace qv
