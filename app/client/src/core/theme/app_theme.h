#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QStringList>

class QApplication;

namespace qv {

// The console's one theme: Material 3 light colours from the seed 0xFF1E6FB8, Tahoma first.
class AppTheme {
 public:
  struct ColorScheme {
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor error;
    QColor onError;
    QColor errorContainer;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor surfaceContainerLow;
    QColor surfaceContainer;
    QColor surfaceContainerHigh;
    QColor outline;
    QColor outlineVariant;
    QColor inverseSurface;
    QColor inverseOnSurface;
  };

  static constexpr const char* iconFontFamily = "Material Icons";

  static const AppTheme& light();

  const ColorScheme& colors() const { return _colors; }
  const QStringList& fontFamilies() const { return _fontFamilies; }

  // Sizes in logical pixels, as Material's type scale gives them (body 14, headline 22): the
  // console's one unit for text, as for everything else it lays out.
  QFont pixelFont(int pixelSize, QFont::Weight weight = QFont::Normal) const;
  QPalette palette() const;
  QString styleSheet() const;
  // Style, palette, font and style sheet for the whole application; safe to call again.
  void apply(QApplication* app) const;

  // A Material icon by its ligature name, e.g. "headset_mic".
  static QFont iconFont(int pixelSize);
  // Directional icons (sign-in, sign-out) are mirrored for right-to-left.
  static QIcon icon(const QString& ligature, const QColor& color, int pixelSize,
                    bool mirrored = false);

 private:
  AppTheme();

  ColorScheme _colors;
  QStringList _fontFamilies;
};

}  // namespace qv
