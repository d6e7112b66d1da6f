#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace qv::runner {

// What "--help" and "--version" print. The runner answers them itself, before any window or
// display is needed; every other argument goes on to the console, which ignores it.
QString helpText();
QString versionText();

// The text to print and exit with code 0, when the arguments ask for help or the version.
std::optional<QString> informationRequested(const QStringList& arguments);

}  // namespace qv::runner
