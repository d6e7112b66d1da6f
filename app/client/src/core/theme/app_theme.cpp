/*
 * Turns one fixed set of light colours and a preferred list of font families into what Qt needs to
 * draw the application: palette, style sheet, default font and icons rendered from a ligature
 * font. One shared const instance holds the colours and families, and both the palette and the
 * style sheet are computed from it, so a colour changed in the scheme reaches both. Font files are
 * registered once per process, by whichever of apply() and pixelFont() runs first, and that needs
 * the application object to exist.
 */
#include "core/theme/app_theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStyleFactory>

namespace qv {

namespace {

// Material 3 light scheme ("tonal spot", the scheme a seed colour gives by default) of the
// seed 0xFF1E6FB8, computed once with the published Material colour utilities
// (SchemeTonalSpot(Hct.fromInt(0xFF1E6FB8), isDark = false, contrast = 0) and
// MaterialDynamicColors.<role>.getArgb(scheme)), written down here as constants.
AppTheme::ColorScheme lightScheme() {
  // A QColor made from a plain RGB number is fully opaque, so six hex digits are enough. A field
  // left out would stay an invalid colour, so a new role in the struct needs a line here too.
  AppTheme::ColorScheme c;
  c.primary = QColor(0x38608f);
  c.onPrimary = QColor(0xffffff);
  c.primaryContainer = QColor(0xd2e4ff);
  c.onPrimaryContainer = QColor(0x1c4875);
  c.secondaryContainer = QColor(0xd7e3f8);
  c.onSecondaryContainer = QColor(0x3c4858);
  c.error = QColor(0xba1a1a);
  c.onError = QColor(0xffffff);
  c.errorContainer = QColor(0xffdad6);
  c.surface = QColor(0xf8f9ff);
  c.onSurface = QColor(0x191c20);
  c.onSurfaceVariant = QColor(0x43474e);
  c.surfaceContainerLow = QColor(0xf2f3fa);
  c.surfaceContainer = QColor(0xeceef4);
  c.surfaceContainerHigh = QColor(0xe7e8ee);
  c.outline = QColor(0x73777f);
  c.outlineVariant = QColor(0xc3c6cf);
  c.inverseSurface = QColor(0x2e3135);
  c.inverseOnSurface = QColor(0xeff0f7);
  return c;
}

// On Linux the free "Tahoma" (with Persian glyphs) ships with Wine's fonts outside
// fontconfig's folders; register it so the family the screens name exists. The icon font comes
// from the program's resources wherever the system lacks it (every Windows desktop).
void registerTahoma() {
  static bool done = false;
  if (done) {
    return;
  }
  // Set before the work, so a font that failed to load is not tried again in this process.
  done = true;
  // Taken once, before anything is added, so both tests below see the fonts that were there
  // beforehand.
  const QStringList families = QFontDatabase::families();
  if (!families.contains(QLatin1String(AppTheme::iconFontFamily))) {
    QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
  }
  if (families.contains(QStringLiteral("Tahoma"))) {
    return;
  }
  // Regular and bold are separate files, each registered only if present. With neither, the next
  // family in the constructor's list takes over.
  for (const char* path : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
    if (QFile::exists(QLatin1String(path))) {
      QFontDatabase::addApplicationFont(QLatin1String(path));
    }
  }
}

// Writes a colour in style sheet notation, with alpha scaled from 0..1 to 0..255: 0.08 gives 20.4,
// rounded to 20, and 0.38 gives 96.9, rounded to 97. The colour's own alpha is not read.
QString rgba(const QColor& c, qreal alpha = 1.0) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(qRound(alpha * 255));
}

// Material's state layers: the content colour laid over the container at a small opacity.
QColor overlay(const QColor& base, const QColor& layer, qreal opacity) {
  // A linear mix of each channel: opacity 0 gives base, 1 gives layer. For primary 0x38608f under
  // white at 0.08, red goes from 56 to 56 + 199 * 0.08, about 72. The result is opaque, so it is
  // right only over the base it was mixed with.
  return QColor::fromRgbF(base.redF() + (layer.redF() - base.redF()) * opacity,
                          base.greenF() + (layer.greenF() - base.greenF()) * opacity,
                          base.blueF() + (layer.blueF() - base.blueF()) * opacity);
}

}  // namespace

AppTheme::AppTheme()
    : _colors(lightScheme()),
      // Where Tahoma is missing: Windows' own Persian-capable faces, then Linux's.
      _fontFamilies{QStringLiteral("Tahoma"), QStringLiteral("Segoe UI"),
                    QStringLiteral("Arial"), QStringLiteral("Noto Sans Arabic"),
                    QStringLiteral("Noto Naskh Arabic"), QStringLiteral("Vazirmatn"),
                    QStringLiteral("DejaVu Sans")} {}

const AppTheme& AppTheme::light() {
  static const AppTheme theme;
  return theme;
}

QFont AppTheme::pixelFont(int pixelSize, QFont::Weight weight) const {
  // Registered here as well as in apply(), so a font asked for before apply() can still find
  // Tahoma.
  registerTahoma();
  QFont f;
  // The order is the preference: Qt uses the first family it has and turns to later ones for
  // characters that one lacks.
  f.setFamilies(_fontFamilies);
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return f;
}

QPalette AppTheme::palette() const {
  const ColorScheme& c = _colors;
  QPalette p;
  p.setColor(QPalette::Window, c.surface);
  p.setColor(QPalette::WindowText, c.onSurface);
  p.setColor(QPalette::Base, c.surface);
  p.setColor(QPalette::AlternateBase, c.surfaceContainerLow);
  p.setColor(QPalette::Text, c.onSurface);
  p.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
  p.setColor(QPalette::Button, c.surfaceContainerLow);
  p.setColor(QPalette::ButtonText, c.primary);
  p.setColor(QPalette::Highlight, c.primary);
  p.setColor(QPalette::HighlightedText, c.onPrimary);
  p.setColor(QPalette::ToolTipBase, c.inverseSurface);
  p.setColor(QPalette::ToolTipText, c.inverseOnSurface);
  p.setColor(QPalette::Link, c.primary);
  // setColor() without a group writes every group, so the disabled entries must follow the general
  // ones or be overwritten. With 38 percent onSurface over surface, red moves from 248 towards 25
  // and ends near 163.
  p.setColor(QPalette::Disabled, QPalette::Text, overlay(c.surface, c.onSurface, 0.38));
  p.setColor(QPalette::Disabled, QPalette::WindowText, overlay(c.surface, c.onSurface, 0.38));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, overlay(c.surface, c.onSurface, 0.38));
  return p;
}

// Fills the %name% placeholders of one template. The closing percent sign belongs to the
// placeholder, so replacing %primary% leaves %primaryHover% alone and the order of replacements
// does not matter. A new placeholder needs its own replace(), or it reaches Qt as it stands. A
// text field's border and padding add up to the same size with and without focus, 1 + 9 and 2 + 8
// pixels, so its text does not shift; the transparent button borders keep room for the focus ring
// in the same way.
QString AppTheme::styleSheet() const {
  const ColorScheme& c = _colors;
  // One filled-button style for the primary actions (property qvFilled), outlined text fields,
  // round icon buttons, cards.
  return QStringLiteral(R"(
QLineEdit {
  border: 1px solid %outline%;
  border-radius: 4px;
  padding: 9px 12px;
  background: %surface%;
  color: %onSurface%;
  selection-background-color: %primaryContainer%;
  selection-color: %onPrimaryContainer%;
  lineedit-password-character: 8226;
}
QLineEdit:hover { border-color: %onSurface%; }
QLineEdit:focus { border: 2px solid %primary%; padding: 8px 11px; }
QPushButton[qvFilled="true"] {
  background: %primary%;
  color: %onPrimary%;
  border: 2px solid transparent;
  border-radius: 20px;
  min-height: 40px;
  padding: 0 24px;
  font-weight: bold;
}
QPushButton[qvFilled="true"]:hover { background: %primaryHover%; }
QPushButton[qvFilled="true"]:pressed { background: %primaryPressed%; }
QPushButton[qvFilled="true"]:focus { background: %primaryPressed%; border-color: %onPrimaryContainer%; }
QPushButton[qvFilled="true"]:disabled { background: %disabledContainer%; color: %disabledContent%; }
QPushButton[qvText="true"] {
  background: transparent; color: %primary%; border: 2px solid transparent; border-radius: 20px;
  min-height: 40px; padding: 0 12px; font-weight: bold;
}
QPushButton[qvText="true"]:hover { background: %primaryLayer%; }
QPushButton[qvText="true"]:focus { border-color: %primary%; }
QToolButton[qvIcon="true"] {
  border: 2px solid transparent; border-radius: 20px; min-width: 40px; min-height: 40px;
  background: transparent;
}
QToolButton[qvIcon="true"]:hover { background: %onSurfaceLayer%; }
QToolButton[qvIcon="true"]:pressed { background: %onSurfacePressed%; }
QToolButton[qvIcon="true"]:focus { border-color: %primary%; }
QToolButton[qvDisclosure="true"] {
  background: transparent; color: %primary%; border: 2px solid transparent; border-radius: 16px;
  padding: 4px 10px;
}
QToolButton[qvDisclosure="true"]:hover { background: %primaryLayer%; }
QToolButton[qvDisclosure="true"]:focus { border-color: %primary%; }
QFrame[qvCard="true"] {
  background: %surfaceContainerLow%;
  border: 1px solid %outlineVariant%;
  border-radius: 16px;
}
QToolTip {
  background: %inverseSurface%; color: %inverseOnSurface%; border: none; padding: 4px 8px;
}
)")
      .replace(QStringLiteral("%outline%"), rgba(c.outline))
      .replace(QStringLiteral("%outlineVariant%"), rgba(c.outlineVariant))
      .replace(QStringLiteral("%surface%"), rgba(c.surface))
      .replace(QStringLiteral("%surfaceContainerLow%"), rgba(c.surfaceContainerLow))
      .replace(QStringLiteral("%onSurface%"), rgba(c.onSurface))
      .replace(QStringLiteral("%primaryContainer%"), rgba(c.primaryContainer))
      .replace(QStringLiteral("%onPrimaryContainer%"), rgba(c.onPrimaryContainer))
      .replace(QStringLiteral("%primary%"), rgba(c.primary))
      .replace(QStringLiteral("%onPrimary%"), rgba(c.onPrimary))
      .replace(QStringLiteral("%primaryHover%"), rgba(overlay(c.primary, c.onPrimary, 0.08)))
      .replace(QStringLiteral("%primaryPressed%"), rgba(overlay(c.primary, c.onPrimary, 0.12)))
      .replace(QStringLiteral("%primaryLayer%"), rgba(c.primary, 0.08))
      .replace(QStringLiteral("%onSurfaceLayer%"), rgba(c.onSurface, 0.08))
      .replace(QStringLiteral("%onSurfacePressed%"), rgba(c.onSurface, 0.12))
      .replace(QStringLiteral("%disabledContainer%"), rgba(c.onSurface, 0.12))
      .replace(QStringLiteral("%disabledContent%"), rgba(c.onSurface, 0.38))
      .replace(QStringLiteral("%inverseSurface%"), rgba(c.inverseSurface))
      .replace(QStringLiteral("%inverseOnSurface%"), rgba(c.inverseOnSurface));
}

void AppTheme::apply(QApplication* app) const {
  registerTahoma();
  // The style is set first, because changing it can reset the application's palette. create()
  // returns null for a style it does not know, and the current one then stays; setStyle() takes
  // ownership of the object.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(fusion);
  }
  QApplication::setPalette(palette());
  QApplication::setFont(pixelFont(14));  // Material body text
  app->setStyleSheet(styleSheet());
}

QFont AppTheme::iconFont(int pixelSize) {
  // Only names the family. Where the system lacks it, apply() or pixelFont() must have run earlier
  // to register it.
  QFont f(QString::fromLatin1(iconFontFamily));
  f.setPixelSize(pixelSize);
  // Keeps Qt from borrowing glyphs of another family for characters this font lacks.
  f.setStyleStrategy(QFont::NoFontMerging);
  return f;
}

QIcon AppTheme::icon(const QString& ligature, const QColor& color, int pixelSize, bool mirrored) {
  QIcon result;
  // Two renderings, for normal and high-density screens: a pixelSize of 24 gives pixmaps 24 and 48
  // device pixels wide. With the ratio set on the pixmap the painter works in logical units, so
  // the drawing below uses 24 for both.
  for (const qreal dpr : {1.0, 2.0}) {
    QPixmap pixmap(QSize(pixelSize, pixelSize) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (mirrored) {
      // Together the two steps map x to pixelSize - x: with 24, the left edge lands at 24 and the
      // right edge at 0. Scaling alone would draw at negative x, outside the pixmap.
      painter.translate(pixelSize, 0);
      painter.scale(-1, 1);
    }
    painter.setFont(iconFont(pixelSize));
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, ligature);
    // Painting ends before the icon takes the pixmap, so no painter is still active on the shared
    // pixels.
    painter.end();
    result.addPixmap(pixmap);
  }
  return result;
}

}  // namespace qv
