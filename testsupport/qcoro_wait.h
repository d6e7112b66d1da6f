#pragma once
// Blocking waits on coroutines for tests: runs the event loop until the task ends and hands back
// its result or rethrows its error (QCoro::waitFor alone would hang on a failing task).

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace qv::test {

template <typename T>
T await(QCoro::Task<T> task) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr* err) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (...) {
        *err = std::current_exception();
      }
    }(std::move(task), &error));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    QCoro::waitFor([](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* err) -> QCoro::Task<> {
      try {
        out->emplace(co_await std::move(t));
      } catch (...) {
        *err = std::current_exception();
      }
    }(std::move(task), &result, &error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace qv::test
