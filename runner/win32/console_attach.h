#pragma once

namespace qv::win32 {

// Output goes to the console of the parent process when there is one (started from a command
// prompt); otherwise a console is created only while a debugger is attached.
void attachConsole();

}  // namespace qv::win32
