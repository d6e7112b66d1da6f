#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#endif

#include "core/storage/app_folders.h"

namespace qv::test {

// Who besides the folder's owner may use it: group and others in the mode on Linux, the
// access list's other entries on Windows (QFile::permissions does not read those there;
// Wine keeps the list it is given without enforcing it).
inline QStringList othersAllowedIn(const QString& path) {
#ifdef Q_OS_WIN
  const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {QStringLiteral("<no security information>")};
  }
  QStringList others;
  if (dacl == nullptr) {
    others << QStringLiteral("<no access list: everyone>");
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    // SYSTEM is the machine itself (every user-only folder on Windows lets it in), not a user.
    if (allowed->Mask != 0 && !EqualSid(sid, owner) && !IsWellKnownSid(sid, WinLocalSystemSid)) {
      LPWSTR text = nullptr;
      ConvertSidToStringSidW(sid, &text);
      others << QString::fromWCharArray(text);
      LocalFree(text);
    }
  }
  LocalFree(descriptor);
  return others;
#else
  constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                         QFile::WriteOther | QFile::ExeOther;
  const QFile::Permissions granted = QFile::permissions(path) & kOthers;
  return granted ? QStringList{QString::number(granted.toInt(), 8)} : QStringList{};
#endif
}

// A folder that exists and that this user cannot write: /proc refuses new files even to root;
// under Wine Z:/proc is the same folder, on Windows the system folder refuses a plain user.
inline QString unwritableFolder() {
  for (const QString& candidate : {QStringLiteral("/proc"), QStringLiteral("Z:/proc"),
                                   QDir::fromNativeSeparators(qEnvironmentVariable("SystemRoot")) + "/System32"}) {
    if (QFileInfo(candidate).isDir() && !AppFolders::canWriteIn(candidate)) {
      return candidate;
    }
  }
  return {};
}

}  // namespace qv::test
