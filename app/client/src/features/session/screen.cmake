# The session screen: viewer surface, key input and the page around them.
target_sources(quorvan_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ui/session_page.cpp)

if(QV_BUILD_TESTS)
  set(qv_screen_tests ${CMAKE_CURRENT_LIST_DIR}/../../../tests/screen)
  qv_add_gtest(quorvan_screen_tests
    SOURCES
      ${qv_screen_tests}/recording_service_test.cpp
      ${qv_screen_tests}/keyboard_map_test.cpp
      ${qv_screen_tests}/remote_screen_test.cpp
      ${qv_screen_tests}/session_page_test.cpp
      # The development server is configured after this folder, hence the generator expressions.
      $<$<TARGET_EXISTS:quorvan_devserver_core>:${qv_screen_tests}/session_end_to_end_test.cpp>
    LIBS quorvan_app Qt6::WebSockets $<TARGET_NAME_IF_EXISTS:quorvan_devserver_core>
    GUI)
endif()
