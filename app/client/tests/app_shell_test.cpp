#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QLocale>

#include "core/theme/app_theme.h"
#include "main.h"

namespace qv {
namespace {

// The whole application speaks Persian, right to left, in Tahoma, with Qt's own texts
// translated.
TEST(ApplicationSettings, PersianRightToLeftTahomaAndQtsOwnTextsInPersian) {
  QuorvanClientApp::applyApplicationSettings();
  EXPECT_EQ(QLocale().language(), QLocale::Persian);
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_TRUE(QFontDatabase::families().contains("Tahoma"));
  EXPECT_EQ(QApplication::font().families().value(0), "Tahoma");
  // A built-in text of Qt's standard dialogs.
  EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
  // Material icons by ligature name come from their own font.
  EXPECT_TRUE(QFontDatabase::families().contains(AppTheme::iconFontFamily));
}

}  // namespace
}  // namespace qv
