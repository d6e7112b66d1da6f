# The session engine: controller, frame path, picture and H.264 decoding.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

target_sources(quorvan_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/operator_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_decoder.cpp)
target_link_libraries(quorvan_app PUBLIC Qt6::Concurrent PkgConfig::TURBOJPEG)

if(QV_BUILD_TESTS)
  qv_add_gtest(quorvan_session_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../../tests/session/operator_controller_test.cpp
    LIBS quorvan_app GUI)
endif()
