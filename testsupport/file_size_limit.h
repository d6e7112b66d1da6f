#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace qv::test {

// Makes every file write beyond `bytes` fail for as long as it lives, as a full disk would.
class FileSizeLimit {
 public:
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
