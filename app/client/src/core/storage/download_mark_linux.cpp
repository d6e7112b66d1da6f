#include "core/storage/download_mark.h"

namespace qv {

// Linux desktops have no mark that stops a downloaded file from being run: it is never
// executable on arrival, which is the protection there.
bool markAsDownloaded(const QString& /*path*/, QString* /*error*/) { return true; }

}  // namespace qv
