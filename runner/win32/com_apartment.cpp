#include "com_apartment.h"

#include <objbase.h>

namespace qv::win32 {

ComApartment::ComApartment() {
  // S_FALSE (already initialised on this thread) also needs its matching CoUninitialize.
  _initialized = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

ComApartment::~ComApartment() {
  if (_initialized) {
    ::CoUninitialize();
  }
}

}  // namespace qv::win32
