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

// A graphical program's streams lead nowhere unless its parent handed it a file or a pipe
// (`quorvan_client --version > out.txt`); those are kept.
bool leadsSomewhere(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void streamsToConsole() {
  if (!leadsSomewhere(STD_OUTPUT_HANDLE)) {
    redirectToConsole(stdout, 1);
  }
  if (!leadsSomewhere(STD_ERROR_HANDLE)) {
    redirectToConsole(stderr, 2);
  }
  std::ios::sync_with_stdio();
}

}  // namespace

void attachConsole() {
  const bool redirectedOut = leadsSomewhere(STD_OUTPUT_HANDLE);
  const bool redirectedErr = leadsSomewhere(STD_ERROR_HANDLE);
  if (redirectedOut && redirectedErr) {
    return;  // both already go to a file or a pipe
  }
  if (::AttachConsole(ATTACH_PARENT_PROCESS) != 0) {
    // Attached to the command prompt that started us: its console has our output from now on.
    streamsToConsole();
  } else if (::IsDebuggerPresent() != 0 && ::AllocConsole() != 0) {
    streamsToConsole();
  }
}

}  // namespace qv::win32
