# Header-only and test dependencies. A Windows build takes them from the build machine's Debian
# packages without their /usr/include, which would shadow the cross compiler's own headers.

if(CMAKE_CROSSCOMPILING)
  find_path(qv_nlohmann_dir nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(qv_nlohmann_copy ${CMAKE_BINARY_DIR}/header-only/nlohmann)
  file(COPY ${qv_nlohmann_dir}/nlohmann/ DESTINATION ${qv_nlohmann_copy})
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/header-only)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
endif()

# GoogleTest: Debian's built libraries, or its sources (/usr/src/googletest) built for the target.
macro(qv_find_gtest)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Its own project defines the GTest:: names.
    set_target_properties(gtest gmock gtest_main gmock_main PROPERTIES AUTOMOC OFF)
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()

# TurboJPEG: its CMake package on Windows (the SDK's pkg-config file names the prefix it was
# built in), pkg-config on Linux. Either way the target is qv::turbojpeg.
function(qv_find_turbojpeg)
  if(TARGET qv::turbojpeg)
    return()
  endif()
  if(WIN32)
    find_package(libjpeg-turbo REQUIRED)
    add_library(qv::turbojpeg INTERFACE IMPORTED GLOBAL)
    target_link_libraries(qv::turbojpeg INTERFACE libjpeg-turbo::turbojpeg)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QV_TJ REQUIRED IMPORTED_TARGET GLOBAL libturbojpeg)
    add_library(qv::turbojpeg ALIAS PkgConfig::QV_TJ)
  endif()
endfunction()

# What a Windows program of this build loads beside it: the Qt DLLs and plugins, libjpeg-turbo,
# OpenH264 and the compiler's runtime. Copied into the build's program folders, so that the
# programs run under Wine as they would from the portable folder.
function(qv_windows_runtime)
  set(sdk ${QV_WINDOWS_SDK})
  file(GLOB jpeg_dlls ${sdk}/libjpeg-turbo/bin/*.dll)
  file(GLOB runtime_dlls ${sdk}/mingw-runtime/*.dll)
  set(dlls ${jpeg_dlls} ${runtime_dlls} ${sdk}/openh264/bin/openh264.dll)
  foreach(module Core Gui Widgets Network Concurrent Test)
    list(APPEND dlls ${sdk}/qt6/bin/Qt6${module}.dll)
  endforeach()
  find_file(qt_fa qtbase_fa.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  foreach(dir ${ARGN})
    file(COPY ${dlls} DESTINATION ${dir})
    file(COPY ${sdk}/qt6/plugins/platforms/qwindows.dll ${sdk}/qt6/plugins/platforms/qoffscreen.dll
         DESTINATION ${dir}/platforms)
    file(COPY ${sdk}/qt6/plugins/styles/qwindowsvistastyle.dll DESTINATION ${dir}/styles)
    file(COPY ${sdk}/qt6/plugins/tls/qschannelbackend.dll DESTINATION ${dir}/tls)
    foreach(format qjpeg qwebp qgif qico)
      file(COPY ${sdk}/qt6/plugins/imageformats/${format}.dll DESTINATION ${dir}/imageformats)
    endforeach()
    # Qt's own Persian texts, where the console looks for them beside the executable.
    file(COPY ${qt_fa} DESTINATION ${dir}/translations)
  endforeach()
endfunction()
