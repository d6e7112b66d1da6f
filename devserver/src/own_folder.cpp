// Folders of the server user's own. POSIX: the development server is built for Linux only.
#include "own_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::devserver {

namespace {

QString systemError(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : _fd(fd) {}
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

// Opened without following a link and checked (and narrowed) through the descriptor, so nothing
// can be swapped in between the check and the change.
std::optional<QString> inspect(const QString& path, FolderAccess access) {
  const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
  const Descriptor folder(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return QStringLiteral("%1 is a symbolic link").arg(path);
    if (error == ENOTDIR) return QStringLiteral("%1 is not a folder").arg(path);
    return QStringLiteral("%1: %2").arg(path, systemError(error));
  }
  struct stat info = {};
  if (::fstat(folder.get(), &info) != 0)
    return QStringLiteral("%1: %2").arg(path, systemError(errno));
  if (info.st_uid != ::geteuid())
    return QStringLiteral("%1 belongs to another user").arg(path);
  if (access == FolderAccess::ownerOnly) {
    if ((info.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0)
      return QStringLiteral("cannot make %1 private: %2").arg(path, systemError(errno));
  } else if ((info.st_mode & S_IWOTH) != 0) {
    return QStringLiteral("%1 is writable by other users").arg(path);
  }
  return std::nullopt;
}

}  // namespace

QString perUserTempFolder(const QString& stem) {
  return QDir(QDir::tempPath()).filePath(QStringLiteral("%1-%2").arg(stem).arg(::geteuid()));
}

std::optional<QString> ownFolderProblem(const QString& path) {
  if (path.isEmpty()) return QStringLiteral("no folder given");
  return inspect(path, FolderAccess::asItIs);
}

std::optional<QString> makeOwnFolder(const QString& path, FolderAccess access) {
  if (path.isEmpty()) return QStringLiteral("no folder given");
  // The missing levels, deepest last; each is made owner-only so nothing slips in while it is new.
  QStringList missing;
  for (QString level = QDir::cleanPath(QDir(path).absolutePath());
       !QFileInfo::exists(level) && !QFileInfo(level).isSymLink();
       level = QFileInfo(level).path()) {
    missing.prepend(level);
    if (QFileInfo(level).path() == level) break;  // the root
  }
  for (const QString& level : std::as_const(missing)) {
    if (::mkdir(QFile::encodeName(level).constData(), 0700) != 0 && errno != EEXIST)
      return QStringLiteral("cannot create %1: %2").arg(level, systemError(errno));
  }
  return inspect(path, access);
}

}  // namespace qv::devserver
