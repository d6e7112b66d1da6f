#pragma once

#include <string>
#include <vector>

namespace qv::win32 {

// UTF-16 to UTF-8; text that is not valid UTF-16 (a lone surrogate) becomes the empty text.
std::string utf8FromUtf16(const wchar_t* text);

// The process's arguments after the program name, split by the system's rules, as UTF-8.
std::vector<std::string> commandLineArgumentsUtf8();

}  // namespace qv::win32
