// OpenH264 is loaded at run time (never linked): the library's own folder first, then the
// executable's folder, then the system's search order. All four factory functions or none.
#pragma once

#include <wels/codec_api.h>

namespace qv::native {

struct OpenH264Api {
  int (*createEncoder)(ISVCEncoder**) = nullptr;
  void (*destroyEncoder)(ISVCEncoder*) = nullptr;
  long (*createDecoder)(ISVCDecoder**) = nullptr;
  void (*destroyDecoder)(ISVCDecoder*) = nullptr;
};

// The entry points, or null when the library or one of them is missing. A failure is not
// remembered: the next call searches again. A loaded library stays for the process's life.
const OpenH264Api* loadOpenH264() noexcept;

}  // namespace qv::native
