# The capture window with a driver host of the tests' own, linked with its code.
pictora_test(NAME capture_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_window_test.cpp ${avicap_resources}
             LIBS avicap)

# avicap32.dll installed in the prefix's system directory and loaded from there.
add_executable(avicap_dll_test ${CMAKE_CURRENT_LIST_DIR}/avicap_dll_test.cpp)
target_include_directories(avicap_dll_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(avicap_dll_test PRIVATE user32 gdi32 advapi32 GTest::gtest_main project_warnings)
target_link_options(avicap_dll_test PRIVATE -static)
set_target_properties(avicap_dll_test PROPERTIES CROSSCOMPILING_EMULATOR ${WINE_TEST})
add_dependencies(avicap_dll_test avicap32)
gtest_discover_tests(avicap_dll_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
  PROPERTIES TIMEOUT 300)
require_capture_library(avicap_dll_test)
