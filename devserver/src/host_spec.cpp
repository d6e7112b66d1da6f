// Host specifications: demo hosts, hosts files, safe file names. Plain functions, any thread.
#include "host_spec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <utility>

#include "own_folder.h"

namespace qv::devserver {

namespace {

// Single source for both lookups and for the list in the error text. Misbehaviour::none is left
// out, so each lookup handles it separately.
constexpr std::pair<Misbehaviour, const char*> kMisbehaviourNames[] = {
    {Misbehaviour::pictureBomb, "picture-bomb"},
    {Misbehaviour::tooManyRegions, "too-many-regions"},
    {Misbehaviour::hugeMessage, "huge-message"},
    {Misbehaviour::manyKeys, "many-keys"},
    {Misbehaviour::outOfOrderChunks, "out-of-order-chunks"},
    {Misbehaviour::endlessOffers, "endless-offers"},
    {Misbehaviour::hugeMonitorCount, "huge-monitor-count"},
    {Misbehaviour::chatFlood, "chat-flood"},
};

}  // namespace

QString misbehaviourName(Misbehaviour kind) {
  for (const auto& [each, name] : kMisbehaviourNames) {
    if (each == kind) return QString::fromLatin1(name);
  }
  return QStringLiteral("none");
}

// The match is exact, including case. An unknown name gives nothing rather than
// Misbehaviour::none, so callers can tell a typo from a host that behaves.
std::optional<Misbehaviour> misbehaviourFromName(const QString& name) {
  if (name == QLatin1String("none")) return Misbehaviour::none;
  for (const auto& [kind, each] : kMisbehaviourNames) {
    if (name == QLatin1String(each)) return kind;
  }
  return std::nullopt;
}

QStringList misbehaviourNames() {
  QStringList names;
  for (const auto& entry : kMisbehaviourNames) names.append(QString::fromLatin1(entry.second));
  return names;
}

// The same count always gives the same hosts, starting with sim-host-1 and C-1001; zero or less
// gives an empty list.
QList<SimulatedHostSpec> demoHostSpecs(int count) {
  static const char* const companies[] = {"شرکت نمونه پارس", "Sample Trading Co.", "فروشگاه آفتاب",
                                          "Northwind"};
  QList<SimulatedHostSpec> hosts;
  for (int i = 0; i < count; ++i) {
    SimulatedHostSpec host;
    host.deviceId = QStringLiteral("sim-host-%1").arg(i + 1);
    host.customerCode = QStringLiteral("C-%1").arg(1001 + i);
    // Every fifth host has no company name, so the case of a missing name is present once there
    // are five hosts.
    if (i % 5 != 4) host.companyName = QString::fromUtf8(companies[i % 4]);
    host.windowsVersion =
        i % 2 == 0 ? QStringLiteral("Windows 11 Pro 23H2") : QStringLiteral("Windows 10 Pro 22H2");
    host.monitorCount = i == 0 ? 2 : 1;
    hosts.append(host);
  }
  return hosts;
}

// Failures to open, parse or validate all surface as std::runtime_error, so a caller needs one
// handler.
QList<SimulatedHostSpec> readHostsFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot open " + path.toStdString() + ": " +
                             file.errorString().toStdString());
  }
  Json doc;
  try {
    doc = Json::parse(file.readAll().toStdString());
  } catch (const Json::exception& error) {
    throw std::runtime_error(path.toStdString() + " is not JSON: " + error.what());
  }
  // parseHostSpecs checks this too, but only here can the message name the file.
  if (!doc.is_array())
    throw std::runtime_error(path.toStdString() + ": expected an array of hosts");
  return parseHostSpecs(doc);
}

// All or nothing: the first bad entry throws and the hosts read before it are discarded. An empty
// array is valid and gives no hosts.
QList<SimulatedHostSpec> parseHostSpecs(const Json& doc) {
  if (!doc.is_array()) throw std::runtime_error("expected an array of hosts");
  QList<SimulatedHostSpec> hosts;
  for (const auto& entry : doc) {
    if (!entry.is_object()) throw std::runtime_error("every host must be an object");
    SimulatedHostSpec host;
    // A member of the wrong type throws a TypeError, which is a std::runtime_error too.
    const auto deviceId = json_read::optionalText(entry, "deviceId");
    const auto customerCode = json_read::optionalText(entry, "customerCode");
    // The device id must have text, while an empty customer code is accepted as long as it is
    // present.
    if (!deviceId || deviceId->isEmpty() || !customerCode) {
      throw std::runtime_error("every host needs \"deviceId\" and \"customerCode\"");
    }
    host.deviceId = *deviceId;
    host.customerCode = *customerCode;
    host.companyName = json_read::optionalText(entry, "companyName");
    host.windowsVersion = json_read::optionalText(entry, "windowsVersion");
    if (entry.contains("monitorCount")) {
      // The range is tested on 64 bits before narrowing to int; otherwise 4294967297 could pass as
      // 1. The type test comes first, so 2.0 is refused as well.
      if (!entry["monitorCount"].is_number_integer() || entry["monitorCount"].get<int64_t>() < 1 ||
          entry["monitorCount"].get<int64_t>() > 8) {
        throw std::runtime_error("\"monitorCount\" must be an integer from 1 to 8");
      }
      host.monitorCount = entry["monitorCount"].get<int>();
    }
    if (entry.contains("waitingForAccess")) {
      if (!entry["waitingForAccess"].is_boolean())
        throw std::runtime_error("\"waitingForAccess\" must be true or false");
      host.waitingForAccess = entry["waitingForAccess"].get<bool>();
    }
    if (entry.contains("misbehave")) {
      const auto name = json_read::optionalText(entry, "misbehave");
      const auto kind = name ? misbehaviourFromName(*name) : std::nullopt;
      if (!kind) {
        throw std::runtime_error("\"misbehave\" is one of " +
                                 misbehaviourNames().join(QStringLiteral(", ")).toStdString());
      }
      host.misbehaviour = *kind;
    }
    // Compares with the hosts already accepted, so device ids are unique within one document.
    for (const auto& other : hosts) {
      if (other.deviceId == host.deviceId)
        throw std::runtime_error("duplicate deviceId " + host.deviceId.toStdString());
    }
    hosts.append(host);
  }
  return hosts;
}

// Keeps only the part after the last slash or backslash, then replaces control characters and
// reserved punctuation: "C:\docs\a?.txt" becomes "a_.txt".
QString safeFileName(const QString& offered) {
  QString name = offered.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
  QString clean;
  for (const QChar c : std::as_const(name)) {
    if (c.unicode() < 0x20 || c == QChar(0x7f) || QStringLiteral("<>:\"|?*").contains(c)) {
      clean.append(QLatin1Char('_'));
    } else {
      clean.append(c);
    }
  }
  clean = clean.trimmed();
  while (clean.endsWith(QLatin1Char('.'))) clean.chop(1);
  // Covers names with nothing left, such as "..", which becomes "file", and hidden ones: ".bashrc"
  // becomes "file.bashrc".
  if (clean.isEmpty() || clean.startsWith(QLatin1Char('.'))) clean.prepend(QStringLiteral("file"));
  // Cuts from the front, so the extension at the end survives.
  if (clean.size() > 200) clean = clean.right(200);
  return clean;
}

// Gives the canonical path of an existing regular file below the folder, or nothing. Callers
// should open the returned path, not the requested one, since the checks were made on it.
std::optional<QString> fileInsideFolder(const QString& folder, const QString& requested) {
  if (folder.isEmpty() || requested.isEmpty()) return std::nullopt;
  // Only a whole ".." segment is refused; a name like "a..b" passes.
  if (QDir::fromNativeSeparators(requested).split(QLatin1Char('/')).contains(QStringLiteral("..")))
    return std::nullopt;
  // A folder in a shared place could have been planted by another user, as a link to elsewhere.
  if (ownFolderProblem(folder)) return std::nullopt;
  const QString rootPath = QFileInfo(folder).canonicalFilePath();
  // An absolute request is taken as it stands, but must still resolve to somewhere under the
  // folder.
  const QFileInfo file(QDir::isAbsolutePath(requested) ? requested
                                                       : QDir(folder).filePath(requested));
  const QString path = file.canonicalFilePath();  // empty when missing
  // Both sides have their links resolved, so a link inside the folder that leads out is refused.
  // The added slash keeps /srv/files from matching /srv/files-old/a.
  if (rootPath.isEmpty() || !path.startsWith(rootPath + QLatin1Char('/'))) return std::nullopt;
  if (!QFileInfo(path).isFile()) return std::nullopt;
  return path;
}

}  // namespace qv::devserver
