/*
 * Combines three conditions into one decision and passes it to the platform's grab only when the
 * result changes, so repeated setter calls cost nothing. The destructor gives the keys back if
 * they are still taken.
 */
#include "features/session/system_keys.h"

#include <utility>

namespace qv {

SystemKeys::SystemKeys(std::unique_ptr<SystemKeyGrab> grab) : _grab(std::move(grab)) {}

SystemKeys::~SystemKeys() {
  if (_taken) {
    _grab->release();
  }
}

void SystemKeys::setWanted(bool wanted) {
  _wanted = wanted;
  _apply();
}

void SystemKeys::setFocused(bool focused) {
  _focused = focused;
  _apply();
}

void SystemKeys::setControlling(bool controlling) {
  _controlling = controlling;
  _apply();
}

void SystemKeys::_apply() {
  const bool take = _wanted && _focused && _controlling;
  if (take == _taken) {
    return;
  }
  _taken = take;
  if (take) {
    _grab->take();
  } else {
    _grab->release();
  }
}

}  // namespace qv
