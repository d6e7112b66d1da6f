// Stand-ins for libopenh264.so.7 in the loader test: with QV_FAKE_PARTIAL one factory function
// is missing; otherwise all four exist and every creation is refused.
#include <wels/codec_api.h>

extern "C" {

__attribute__((visibility("default"))) int WelsCreateSVCEncoder(ISVCEncoder** encoder) {
  *encoder = nullptr;
  return 1;
}
__attribute__((visibility("default"))) void WelsDestroySVCEncoder(ISVCEncoder*) {}
__attribute__((visibility("default"))) long WelsCreateDecoder(ISVCDecoder** decoder) {
  *decoder = nullptr;
  return 1;
}
#ifndef QV_FAKE_PARTIAL
__attribute__((visibility("default"))) void WelsDestroyDecoder(ISVCDecoder*) {}
#endif

}
