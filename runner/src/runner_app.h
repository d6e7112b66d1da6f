#pragma once

#include <QStringList>

class QApplication;

namespace qv::runner {

// Creates the main window ("quorvan_client", (10, 10), 1280 × 720 in 96-dpi units scaled for
// its screen), starts the console in it, shows it once the console has drawn its first frame
// and runs the event loop until the window is closed. Returns the process exit code: 0 after
// the window was closed, 1 (with a message on standard error) when the window or the console
// could not be created.
int run(QApplication& app, const QStringList& arguments);

}  // namespace qv::runner
