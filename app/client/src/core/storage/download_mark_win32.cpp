#include "core/storage/download_mark.h"

#include <QDir>

#include <windows.h>

#include <string>
#include <vector>

namespace qv {

namespace {

// What a browser writes for a file from the Internet zone: SmartScreen and Office read it.
constexpr char kZoneIdentifier[] = "[ZoneTransfer]\r\nZoneId=3\r\n";

// False only when the file's volume says it keeps no named streams (FAT, exFAT, Wine's
// Unix-backed drives, where "name:stream" would become a second file beside the first).
bool volumeKeepsStreams(const std::wstring& file) {
  std::vector<wchar_t> volume(file.size() + 2);
  DWORD flags = 0;
  if (!GetVolumePathNameW(file.c_str(), volume.data(), static_cast<DWORD>(volume.size())) ||
      !GetVolumeInformationW(volume.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;  // unknown: the stream write itself tells
  }
  return (flags & FILE_NAMED_STREAMS) != 0;
}

}  // namespace

bool markAsDownloaded(const QString& path, QString* error) {
  const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
  // Writing a stream of a missing name would create an empty file by that name.
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (error != nullptr) {
      *error = QStringLiteral("%1 is not a file").arg(QDir::toNativeSeparators(path));
    }
    return false;
  }
  if (!volumeKeepsStreams(file)) {
    if (error != nullptr) {
      *error = QStringLiteral("the volume of %1 keeps no alternate data streams").arg(QDir::toNativeSeparators(path));
    }
    return false;
  }
  const std::wstring stream = file + L":Zone.Identifier";
  const HANDLE handle = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  bool marked = false;
  DWORD code = ERROR_SUCCESS;
  if (handle == INVALID_HANDLE_VALUE) {
    code = GetLastError();
  } else {
    const DWORD size = sizeof(kZoneIdentifier) - 1;
    DWORD written = 0;
    marked = WriteFile(handle, kZoneIdentifier, size, &written, nullptr) && written == size;
    if (!marked) {
      code = GetLastError();
    }
    CloseHandle(handle);
    if (!marked) {
      DeleteFileW(stream.c_str());  // half a mark reads as none; leave no stray stream
    }
  }
  if (!marked && error != nullptr) {
    *error = QStringLiteral("cannot write %1:Zone.Identifier (Windows error %2)")
                 .arg(QDir::toNativeSeparators(path))
                 .arg(code);
  }
  return marked;
}

}  // namespace qv
