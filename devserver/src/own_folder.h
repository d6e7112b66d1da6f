#pragma once
// Folders of the server user's own, for the files the server keeps or sends while its folders
// sit in places other users can write to as well (the temporary folder). Plain functions, any
// thread; POSIX underneath, as the development server runs on Linux.

#include <QString>

#include <optional>

namespace qv::devserver {

// "<temporary folder>/<stem>-<uid>": a folder name of this user's own in the shared temporary
// folder, so two users' servers never share one.
QString perUserTempFolder(const QString& stem);

// Why `path` cannot be trusted with this user's files, or nothing when it can: it must be a real
// folder (not a symbolic link), owned by the server's user and not writable by other users.
std::optional<QString> ownFolderProblem(const QString& path);

enum class FolderAccess {
  asItIs,     // an existing folder keeps its mode (a folder the user named)
  ownerOnly,  // an existing folder is narrowed to 0700 (a folder the server names itself)
};

// Creates `path` when missing, every missing level with mode 0700, then checks it as
// ownFolderProblem does (and narrows it for ownerOnly). Nothing when the folder can be used,
// otherwise the reason: a symbolic link or another user's folder is never used or changed.
std::optional<QString> makeOwnFolder(const QString& path, FolderAccess access);

}  // namespace qv::devserver
