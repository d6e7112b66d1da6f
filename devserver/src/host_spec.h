#pragma once
// Simulated hosts as specified: the demo hosts, a hosts file, and the plain file names that a host's
// folder and its stored files get. Plain functions, called on any thread.

#include <QList>
#include <QString>

#include <optional>

#include "models/json_read.h"

namespace qv::devserver {

struct SimulatedHostSpec {
  QString deviceId, customerCode;
  std::optional<QString> companyName, windowsVersion;
  int monitorCount = 1;
  bool waitingForAccess = true;
};

// `count` hosts of the demo: Persian and Latin company names, one without, the first with two
// monitors.
QList<SimulatedHostSpec> demoHostSpecs(int count);
// Reads simulated hosts from a JSON array of objects with "deviceId", "customerCode",
// "companyName", "windowsVersion", "monitorCount" and "waitingForAccess"; throws
// std::runtime_error with the reason when the file cannot be used.
QList<SimulatedHostSpec> readHostsFile(const QString& path);
QList<SimulatedHostSpec> parseHostSpecs(const Json& array);

// A name from outside becomes a plain file name inside one folder: no separators, no control
// characters, no "." or "..", nothing that only looks empty.
QString safeFileName(const QString& offered);

}  // namespace qv::devserver
