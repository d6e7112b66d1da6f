# The session screen: viewer surface, key input and the page around them.
if(QV_BUILD_TESTS)
  qv_add_gtest(quorvan_screen_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../../../tests/screen/recording_service_test.cpp
    LIBS quorvan_app
    GUI)
endif()
