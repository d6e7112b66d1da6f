#pragma once

#include <QString>

#include <cstdint>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv {

// The console's persistent text settings, kept in memory and written through to
// "quorvan_client.config.json". Never stops the console from starting: every file-system
// failure is absorbed.
class AppStorage {
 public:
  static constexpr const char* fileName = "quorvan_client.config.json";

  // Settings next to the running executable of a portable copy, or in the user's settings
  // folder for an installed one (AppFolders::detect); never in a folder shared with others.
  static std::unique_ptr<AppStorage> open();
  // Same rule with the two candidate folders given; tests use it.
  static std::unique_ptr<AppStorage> open(const QString& executableDir, const QString& userDir);

  std::optional<QString> getString(const QString& key) const;
  bool contains(const QString& key) const;
  // The value is kept at once and the whole file written before this returns (between two
  // event-loop turns, so writers never interleave).
  void setString(const QString& key, const QString& value);

  QString filePath() const { return _file; }

  // The key of a setting each operator keeps for themselves (operators may share one console):
  // the setting's name and the operator's id, "clipboardSync.42".
  static QString operatorKey(const QString& name, int64_t operatorId);

  AppStorage(const AppStorage&) = delete;
  AppStorage& operator=(const AppStorage&) = delete;

 private:
  explicit AppStorage(QString file);

  static QString _resolveDirectory(const QString& executableDir, const QString& userDir);
  void _load();
  void _flush();

  QString _file;
  nlohmann::ordered_json _values = nlohmann::ordered_json::object();
};

}  // namespace qv
