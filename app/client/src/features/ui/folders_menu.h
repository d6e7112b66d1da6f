#pragma once

#include <QToolButton>
#include <QUrl>

#include <functional>

#include "core/storage/app_folders.h"

class QAction;
class QMenu;

namespace qv {

// A title-bar button whose menu opens the console's folders in the file manager: received
// files, recordings, session journals and settings. A folder that does not exist yet is made
// first (the ones holding session content for this user alone).
class FoldersMenu : public QToolButton {
  Q_OBJECT

 public:
  // Opens a folder's address; QDesktopServices::openUrl unless a test sets another.
  using Opener = std::function<bool(const QUrl&)>;

  explicit FoldersMenu(QWidget* parent = nullptr);
  FoldersMenu(AppFolders folders, Opener opener, QWidget* parent = nullptr);

  QMenu* foldersMenu() const { return _menu; }
  // In menu order: downloads, recordings, sessions, settings.
  QList<QAction*> folderActions() const;

 private:
  void _open(const QString& folder, bool userOnly);

  AppFolders _folders;
  Opener _opener;
  QMenu* _menu = nullptr;
};

}  // namespace qv
