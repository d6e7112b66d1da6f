#pragma once

#include <QString>

namespace qv::user_folders {

// What tells an installed copy from a portable one, and where an installed copy keeps its
// files: the platform's own answer (user_folders_win32.cpp, user_folders_linux.cpp).

// True where the installer's marker file beside the executable makes the copy "installed"
// (Windows: a per-user install or an elevated run can write its own folder); false where only
// the write test decides (Linux: the package's folder is not writable).
bool installerMarkerDecides();

// The installed copy's settings folder, recordings and journals, and received files.
QString settingsFolder();
QString recordingsFolder();
QString sessionsFolder();
QString downloadsFolder();
// The folder holding recordings and journals, made for the user alone at start.
QString dataFolder();

}  // namespace qv::user_folders
