#pragma once

#include <QCoroTask>

#include <exception>

#include "common/report_unhandled.h"

namespace qv {

// Runs a task "without waiting": nobody awaits it, so its failure is reported here instead of
// vanishing with the dropped handle.
inline void startDetached(QCoro::Task<> task, const char* where) {
  [](QCoro::Task<> t, const char* label) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      reportUnhandled(label, std::current_exception());
    }
  }(std::move(task), where);
}

}  // namespace qv
