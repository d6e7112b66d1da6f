#include "console_attach.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace qv::win32 {

namespace {

void redirectToConsole(FILE* stream, int descriptor) {
  FILE* reopened = nullptr;
  if (_wfreopen_s(&reopened, L"CONOUT$", L"w", stream) != 0) {
    // The stream could not be reopened: at least make the descriptor point at standard output.
    _dup2(_fileno(stdout), descriptor);
  }
}

}  // namespace

void attachConsole() {
  if (::AttachConsole(ATTACH_PARENT_PROCESS) == 0 && ::IsDebuggerPresent() != 0) {
    if (::AllocConsole() != 0) {
      redirectToConsole(stdout, 1);
      redirectToConsole(stderr, 2);
      std::ios::sync_with_stdio();
    }
  }
}

}  // namespace qv::win32
