#pragma once

#include <QString>
#include <Qt>

class QLabel;

namespace qv {

// The paragraph direction a text asks for: that of its first strong letter (Persian or Arabic
// right to left, Latin left to right), skipping isolated runs; `fallback` when it has none
// (digits and punctuation only, or empty).
Qt::LayoutDirection paragraphDirection(const QString& text, Qt::LayoutDirection fallback);

// Shows outside text (a chat message, a host's name, a file name) as plain text read in its own
// direction, so "hello?" stays "hello?" on a right-to-left screen, while the label keeps to the
// start edge of the screen (`screen`: the application's layout direction). A text without a
// strong letter reads in the screen's direction (an invisible mark goes in front of it). The
// vertical part of the label's alignment is kept.
void setDirectedText(QLabel* label, const QString& text, Qt::LayoutDirection screen);
// The same against the application's layout direction.
void setDirectedText(QLabel* label, const QString& text);

// Outside text set inside a sentence of ours ("دریافت: " and a file name): wrapped in a first
// strong isolate (U+2068 … U+2069), it reads in its own direction and leaves the sentence's
// order alone, so ".._log.txt" does not lose its dots to the far end.
QString isolated(const QString& text);

// --- Codes and numbers inside a line of ours ---------------------------------------------------
// A code, a number with a Latin unit or a clock time ("2403-7658", "1 ms", "0:05:12") wrapped in
// a left-to-right isolate (U+2066 … U+2069): it reads left to right as one piece, and the
// sentence around it keeps its order, where a first strong isolate would find no letter to go by.
QString isolatedLeftToRight(const QString& text);

}  // namespace qv
