#pragma once

#include <QString>

namespace qv {

// Marks a complete received file as coming from another computer, so the system warns before
// it is run or opened (download_mark_win32.cpp, download_mark_linux.cpp). True when the mark
// is written or the platform has none; false with the reason in `error` otherwise.
bool markAsDownloaded(const QString& path, QString* error);

}  // namespace qv
