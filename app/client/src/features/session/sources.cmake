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
  # Screens against the in-process development server, when it is part of the build (its folder
  # is added after this one, hence the generator expressions).
  target_sources(quorvan_session_tests PRIVATE
    $<$<TARGET_EXISTS:quorvan_devserver_core>:${CMAKE_CURRENT_LIST_DIR}/../../../tests/session/host_list_page_test.cpp>
    $<$<TARGET_EXISTS:quorvan_devserver_testing>:${CMAKE_CURRENT_LIST_DIR}/../../../tests/session/h264_end_to_end_test.cpp>)
  target_link_libraries(quorvan_session_tests PRIVATE $<TARGET_NAME_IF_EXISTS:quorvan_devserver_core>
    $<TARGET_NAME_IF_EXISTS:quorvan_devserver_testing>)
endif()
