/*
 * Builds a tool button whose popup menu has one action per console folder. The paths are read
 * once, at construction, and each action carries its own path and a flag into _open(). That method
 * makes sure the folder exists and then passes its address to the opener, which the second
 * constructor lets a caller replace.
 */
#include "features/ui/folders_menu.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>

#include "core/theme/app_theme.h"

namespace qv {

FoldersMenu::FoldersMenu(QWidget* parent)
    : FoldersMenu(AppFolders::current(), [](const QUrl& url) { return QDesktopServices::openUrl(url); },
                  parent) {}

FoldersMenu::FoldersMenu(AppFolders folders, Opener opener, QWidget* parent)
    : QToolButton(parent), _folders(std::move(folders)), _opener(std::move(opener)) {
  const AppTheme& theme = AppTheme::light();
  const QString tip = QStringLiteral("پوشه‌های کنسول");
  setObjectName(QStringLiteral("foldersMenuButton"));
  setProperty("qvIcon", true);
  setIcon(AppTheme::icon(QStringLiteral("folder_open"), theme.colors().onSurfaceVariant, 24));
  setIconSize(QSize(24, 24));
  setToolTip(tip);
  setAccessibleName(tip);
  setCursor(Qt::PointingHandCursor);
  setPopupMode(QToolButton::InstantPopup);

  _menu = new QMenu(this);
  _menu->setObjectName(QStringLiteral("foldersMenu"));
  _menu->setAccessibleName(tip);
  struct Entry {
    const char* objectName;
    QString label;
    QString folder;
    bool userOnly;
  };
  // Reads the member: the constructor's parameter has been moved from by now.
  const Entry entries[] = {
      {"openDownloadsFolder", QStringLiteral("فایل‌های دریافتی"), _folders.downloadsFolder(), false},
      {"openRecordingsFolder", QStringLiteral("ضبط‌ها"), _folders.recordingsFolder(), true},
      {"openSessionsFolder", QStringLiteral("گزارش جلسه‌ها"), _folders.sessionsFolder(), true},
      {"openSettingsFolder", QStringLiteral("تنظیمات"), _folders.settingsFolder(), true},
  };
  for (const Entry& entry : entries) {
    QAction* action = _menu->addAction(entry.label);
    action->setObjectName(QLatin1String(entry.objectName));
    // Where it is, for the operator who wants to find it by hand.
    const QString where = QDir::toNativeSeparators(entry.folder);
    action->setToolTip(where);
    action->setStatusTip(where);
    // The path and the flag are captured by value because the entries array ends with the
    // constructor.
    connect(action, &QAction::triggered, this,
            [this, folder = entry.folder, userOnly = entry.userOnly] { _open(folder, userOnly); });
  }
  _menu->setToolTipsVisible(true);
  setMenu(_menu);
}

QList<QAction*> FoldersMenu::folderActions() const { return _menu->actions(); }

// The flag picks how the folder is made: createPrivateFolder() for the three user-only entries, a
// plain mkpath() for downloads. mkpath() also succeeds when the folder is already there.
void FoldersMenu::_open(const QString& folder, bool userOnly) {
  // The user's own downloads folder keeps whatever permissions the user gave it.
  const bool exists = userOnly ? AppFolders::createPrivateFolder(folder) : QDir().mkpath(folder);
  // A folder that could not be made is not opened, and an empty opener is skipped.
  if (exists && _opener) {
    _opener(QUrl::fromLocalFile(folder));
  }
}

}  // namespace qv
