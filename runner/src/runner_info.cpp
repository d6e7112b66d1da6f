/*
 * Builds the help and version texts and decides from the arguments whether one of them is wanted.
 * informationRequested returns the text without printing it, so the caller does the output and
 * exits, and an empty optional means a normal start. The file locations in the help are chosen at
 * compile time for the platform.
 */
#include "runner_info.h"

#ifndef QV_VERSION
// Used when the build defines no version; versionText then gives "quorvan_client 0.0.0". A build
// that defines it must supply a quoted string literal, because it is joined to its neighbours at
// compile time.
#define QV_VERSION "0.0.0"
#endif

namespace qv::runner {

namespace {

// Where the console keeps its files, as this platform's copy does it.
#ifdef _WIN32
constexpr const char* kFilesText =
    "Files:\n"
    "  A copy without the installer's mark (a portable copy) keeps everything beside its\n"
    "  executable: quorvan_client.config.json, QuorvanDownloads, QuorvanRecordings and\n"
    "  QuorvanSessions.\n"
    "  An installed copy uses the user's own folders:\n"
    "    settings    %APPDATA%\\Quorvan\\quorvan_client.config.json\n"
    "    received    the user's Downloads folder\n"
    "    recordings  and session journals under %LOCALAPPDATA%\\Quorvan\n";
#else
// Must end in a newline, since the help text continues on a new line right after %1, and must stay
// within Latin-1 because helpText reads it through QLatin1String.
constexpr const char* kFilesText =
    "Files:\n"
    "  A copy whose folder the user can write (a portable copy) keeps everything beside its\n"
    "  executable: quorvan_client.config.json, QuorvanDownloads, QuorvanRecordings and\n"
    "  QuorvanSessions.\n"
    "  An installed copy uses the user's own folders:\n"
    "    settings    $XDG_CONFIG_HOME/quorvan/quorvan_client.config.json\n"
    "                (~/.config/quorvan/quorvan_client.config.json)\n"
    "    received    the user's downloads folder (~/Downloads)\n"
    "    recordings  $XDG_DATA_HOME/quorvan/recordings (~/.local/share/quorvan/recordings)\n"
    "    journals    $XDG_DATA_HOME/quorvan/sessions (~/.local/share/quorvan/sessions)\n";
#endif

}  // namespace

QString helpText() {
  return QStringLiteral(
      "Usage: quorvan_client [--help] [--version]\n"
      "\n"
      "Quorvan Console, the operator side of the Quorvan remote-support service: sign in, pick\n"
      "an online customer machine, watch and drive its screen, chat, move files, record.\n"
      "\n"
      "Options:\n"
      "  -h, --help     show this help and exit\n"
      "  -v, --version  show the version and exit\n"
      "Other arguments are ignored.\n"
      "\n"
      "%1"
      "  The console's folder menu opens each of them.\n"
      "\n"
      "Server:\n"
      "  The support server's address is \"serverBaseUrl\" in the settings file; the login\n"
      "  screen shows and changes it under its advanced settings.\n")
      .arg(QLatin1String(kFilesText));
}

QString versionText() { return QStringLiteral("quorvan_client " QV_VERSION "\n"); }

// The first match in argument order wins: "x", "-v", "--help" gives the version text. Comparison
// is exact and case-sensitive, so "--Help" or "--version=1" does not match.
std::optional<QString> informationRequested(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
      return helpText();
    }
    if (argument == QLatin1String("--version") || argument == QLatin1String("-v")) {
      return versionText();
    }
  }
  return std::nullopt;
}

}  // namespace qv::runner
