/*
 * Logs an escaped exception as one warning; the exception_ptr overload rethrows it locally to
 * recover its type and text.
 */
#include "common/report_unhandled.h"

#include <QtGlobal>

namespace qv {

void reportUnhandled(const char* where, const std::exception& error) noexcept {
  qWarning("Unhandled error in %s: %s", where, error.what());
}

void reportUnhandled(const char* where, std::exception_ptr error) noexcept {
  try {
    // Rethrowing a null pointer is undefined, so null logs nothing.
    if (error) {
      std::rethrow_exception(error);
    }
  } catch (const std::exception& e) {
    reportUnhandled(where, e);
  } catch (...) {
    qWarning("Unhandled error in %s: unknown exception", where);
  }
}

}  // namespace qv
