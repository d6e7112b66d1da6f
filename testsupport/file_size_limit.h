#pragma once

#ifdef _WIN32

namespace qv::test {

// Windows has no per-process limit on file sizes (RLIMIT_FSIZE), and under Wine the tests cannot
// fill a disk for one process: tests that need a write to fail skip there.
class FileSizeLimit {
 public:
  static constexpr bool kAvailable = false;

  explicit FileSizeLimit(long long /*bytes*/) {}
  ~FileSizeLimit() {}  // NOLINT: a scope object, as on Linux
};

}  // namespace qv::test

#else

#include <signal.h>
#include <sys/resource.h>

namespace qv::test {

// Makes every file write beyond `bytes` fail for as long as it lives, as a full disk would.
class FileSizeLimit {
 public:
  static constexpr bool kAvailable = true;

  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &_saved);
    _oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &_saved);
    signal(SIGXFSZ, _oldHandler);
  }

 private:
  rlimit _saved{};
  sighandler_t _oldHandler;
};

}  // namespace qv::test

#endif

// First statement of a test that makes writes fail through FileSizeLimit.
#define QV_SKIP_WITHOUT_FILE_SIZE_LIMIT()                                                        \
  if (!::qv::test::FileSizeLimit::kAvailable)                                                    \
  GTEST_SKIP() << "no per-process file size limit on Windows (Wine runs it on the build machine's " \
                  "disk, which cannot be made full for one process)"
