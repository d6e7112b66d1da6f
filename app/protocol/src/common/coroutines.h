#pragma once
// How coroutines are written here, for this compiler (gcc 12), as measured under
// AddressSanitizer:
// - `co_await f(args...)` is safe with plain temporaries among the arguments (a value built in the
//   call, a moved variable): a task needs no name before it is awaited.
// - Two shapes are not, each a double free: a lambda that captures by value, and a conditional
//   (`c ? a : b`) that yields an object, written inside a co_await expression. Compute such a
//   value in a statement of its own and hand it on by name.
// - A coroutine lambda with captures reads them from its closure, which dies with the statement
//   that called it while the coroutine may still be suspended. `held` is the one helper for
//   both: it keeps the closure in its own coroutine frame for as long as the work runs.
//
//     auto send = [this, path]() -> QCoro::Task<> { co_await _send(path); };
//     co_await held(std::move(send));                        // awaited
//     startDetached(held(std::move(send)), "Upload.send");   // or started without waiting

#include <utility>

namespace qv {

template <typename Work>
auto held(Work work) -> decltype(work()) {
  co_return co_await work();
}

}  // namespace qv
