#pragma once
// Simulated hosts as specified: the demo hosts, a hosts file, and the plain file names that a host's
// folder and its stored files get. Plain functions, called on any thread.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "models/json_read.h"

namespace qv::devserver {

// What a broken or hostile host program might send, for testing the console against it. Each
// goes with an otherwise normal session (grant, frames, chat).
enum class Misbehaviour {
  none,
  pictureBomb,       // 64 small JPEG regions whose headers claim 16384 x 16384
  tooManyRegions,    // a changed-region frame of 10,000 regions
  hugeMessage,       // ReceiveFrame messages of about 40 MB and 300 MB
  manyKeys,          // MonitorsAvailable whose object has 100,000 keys (about 1.2 MB)
  outOfOrderChunks,  // a file sent as chunk 1, chunk 0, complete
  endlessOffers,     // 2,000 file offers that never go on
  hugeMonitorCount,  // MonitorsAvailable with a count of 1,000,000
  chatFlood,         // 10,000 chat messages at once, then one of 1 MB
};

// "picture-bomb", "too-many-regions", ... as on the command line and in hosts files.
QString misbehaviourName(Misbehaviour kind);
std::optional<Misbehaviour> misbehaviourFromName(const QString& name);
QStringList misbehaviourNames();  // every kind but none

struct SimulatedHostSpec {
  QString deviceId, customerCode;
  std::optional<QString> companyName, windowsVersion;
  int monitorCount = 1;
  bool waitingForAccess = true;
  Misbehaviour misbehaviour = Misbehaviour::none;
};

// `count` hosts of the demo: Persian and Latin company names, one without, the first with two
// monitors.
QList<SimulatedHostSpec> demoHostSpecs(int count);
// Reads simulated hosts from a JSON array of objects with "deviceId", "customerCode",
// "companyName", "windowsVersion", "monitorCount", "waitingForAccess" and "misbehave"; throws
// std::runtime_error with the reason when the file cannot be used.
QList<SimulatedHostSpec> readHostsFile(const QString& path);
QList<SimulatedHostSpec> parseHostSpecs(const Json& array);

// A name from outside becomes a plain file name inside one folder: no separators, no control
// characters, no "." or "..", nothing that only looks empty.
QString safeFileName(const QString& offered);

// The regular file that `requested` (relative to `folder`, or absolute) names inside `folder`,
// as a canonical path; nothing when it would lead out: "..", an absolute path elsewhere, a
// symbolic link pointing outside, or a folder that fails ownFolderProblem (own_folder.h).
std::optional<QString> fileInsideFolder(const QString& folder, const QString& requested);

}  // namespace qv::devserver
