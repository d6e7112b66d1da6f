# Cross toolchain for the Windows x64 build (Debian's mingw-w64, posix threads) against the
# dependencies scripts/windows-sdk makes. The SDK folder comes from QV_WINDOWS_SDK (cache or
# environment), by default where scripts/windows-sdk puts it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT QV_WINDOWS_SDK)
  if(DEFINED ENV{QV_WINDOWS_SDK})
    set(QV_WINDOWS_SDK "$ENV{QV_WINDOWS_SDK}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(QV_WINDOWS_SDK "$ENV{XDG_CACHE_HOME}/quorvan/win-sdk")
  else()
    set(QV_WINDOWS_SDK "$ENV{HOME}/.cache/quorvan/win-sdk")
  endif()
endif()
set(QV_WINDOWS_SDK "${QV_WINDOWS_SDK}" CACHE PATH "Folder made by scripts/windows-sdk")
# Try-compile projects see the SDK too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_SDK)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QV_WINDOWS_SDK})
set(CMAKE_PREFIX_PATH ${QV_WINDOWS_SDK}/qt6 ${QV_WINDOWS_SDK}/qcoro ${QV_WINDOWS_SDK}/libjpeg-turbo)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's build tools (moc, rcc) are the build machine's own Qt 6.4.2.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# CTest runs the cross-built programs under Wine, each with its own prefix and X display.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
