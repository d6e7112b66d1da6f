# Sanitizers apply to everything we compile, so that every library and test is instrumented.
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qv_add_gtest(name SOURCES ... LIBS ... [GUI]): one test executable per component, run by CTest.
function(qv_add_gtest name)
  cmake_parse_arguments(ARG "GUI" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_GUI)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_gtest_gui_main)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_gtest_core_main)
  endif()
  qv_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine each executable runs whole, once: starting a Windows process costs a second.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QV_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QV_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts")
  endif()
endfunction()
