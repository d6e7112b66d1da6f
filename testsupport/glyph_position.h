#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QString>
#include <QTextLayout>
#include <QTextOption>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace qv::test {

// The left edge of the glyphs of `part` (its first occurrence) when `text` is laid out on one
// line in `direction` with `font`, as a label or a list row draws it.
inline qreal leftOfPart(const QString& text, const QString& part, const QFont& font,
                        Qt::LayoutDirection direction) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setTextDirection(direction);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(100000);
  layout.endLayout();
  const qsizetype at = text.indexOf(part);
  EXPECT_GE(at, 0) << part.toStdString();
  qreal left = std::numeric_limits<qreal>::max();
  for (const QGlyphRun& run : line.glyphRuns(static_cast<int>(at), static_cast<int>(part.size()))) {
    left = std::min(left, run.boundingRect().left());
  }
  return left;
}

}  // namespace qv::test
