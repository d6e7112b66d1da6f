#pragma once

namespace qv::win32 {

// COM for the main thread as a single-threaded apartment, for the application and native
// components, for as long as the object lives.
class ComApartment {
 public:
  ComApartment();
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  bool initialized() const { return _initialized; }

 private:
  bool _initialized = false;
};

}  // namespace qv::win32
