#include "core/storage/app_storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/storage/app_folders.h"

namespace qv {

AppStorage::AppStorage(QString file) : _file(std::move(file)) {}

std::unique_ptr<AppStorage> AppStorage::open() {
  return open(QCoreApplication::applicationDirPath(), AppFolders::userSettingsFolder());
}

std::unique_ptr<AppStorage> AppStorage::open(const QString& executableDir, const QString& userDir) {
  const QString dir = _resolveDirectory(executableDir, userDir);
  std::unique_ptr<AppStorage> storage(new AppStorage(QDir(dir).filePath(QLatin1String(fileName))));
  storage->_load();
  return storage;
}

QString AppStorage::_resolveDirectory(const QString& executableDir, const QString& userDir) {
  // The same decision as every other folder of this copy (installer marker, write test).
  if (AppFolders::detect(executableDir).placement() == AppFolders::Placement::portable) {
    return executableDir;
  }
  return userDir;
}

void AppStorage::_load() {
  _values = nlohmann::ordered_json::object();
  QFile file(_file);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
    return;
  }
  const QByteArray bytes = file.readAll();
  // The parser rejects ill-formed UTF-8 inside strings; anything else non-ASCII is not JSON.
  auto parsed = nlohmann::ordered_json::parse(bytes.cbegin(), bytes.cend(), nullptr,
                                              /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    _values = std::move(parsed);
  }
}

std::optional<QString> AppStorage::getString(const QString& key) const {
  const auto it = _values.find(key.toStdString());
  if (it == _values.end() || !it->is_string()) {
    // A hand-edited value that is not text reads as absent; it is still kept and written back.
    return std::nullopt;
  }
  return QString::fromStdString(it->get_ref<const std::string&>());
}

QString AppStorage::operatorKey(const QString& name, int64_t operatorId) {
  return name + QLatin1Char('.') + QString::number(operatorId);
}

bool AppStorage::contains(const QString& key) const {
  return _values.contains(key.toStdString());
}

void AppStorage::setString(const QString& key, const QString& value) {
  // ordered_json keeps an existing key in its place and appends a new one.
  _values[key.toStdString()] = value.toStdString();
  _flush();
}

void AppStorage::_flush() {
  // The whole file is written in one go on the UI thread, between two event-loop turns, so
  // overlapping writers cannot interleave: the file always ends with the latest complete set.
  const std::string text = _values.dump(2, ' ', /*ensure_ascii=*/false,
                                        nlohmann::ordered_json::error_handler_t::replace);
  const QFileInfo info(_file);
  // The user's own settings folder is made for this user alone (the executable's folder of a
  // portable copy exists already and stays as it is).
  if (!AppFolders::createPrivateFolder(info.absolutePath())) {
    return;
  }
  QSaveFile file(_file);
  file.setDirectWriteFallback(true);
  if (!file.open(QIODevice::WriteOnly)) {
    return;
  }
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.commit();  // A failure keeps the values in memory for this run; nothing is reported.
}

}  // namespace qv
