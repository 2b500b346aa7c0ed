# capture_host: ZRCap2 on its platform models with the simulated camera, hosted in the capture
# process behind video_host.h. Its users see only that header: the driver's own declarations
# stay out of translation units that include <windows.h>.
add_library(capture_host STATIC ${CMAKE_CURRENT_LIST_DIR}/video_host.cpp)
target_include_directories(capture_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(capture_host PRIVATE zrcap2 camsim_usbcam project_warnings)

# The host under Wine. Its cases write the driver's values into the prefix's one service key,
# which the capture library's, the camera window's and the still link's tests also write or read:
# they take those tests' locks. A list in gtest_discover_tests's PROPERTIES reaches the cases
# split into words, so the locks are set once the cases are known.
if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/video_host_test.cpp)
  add_executable(video_host_test ${CMAKE_CURRENT_LIST_DIR}/tests/video_host_test.cpp)
  target_link_libraries(video_host_test PRIVATE capture_host advapi32 GTest::gtest_main project_warnings)
  target_link_options(video_host_test PRIVATE -static)
  set_target_properties(video_host_test PROPERTIES CROSSCOMPILING_EMULATOR ${WINE_TEST})
  gtest_discover_tests(video_host_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
    PROPERTIES FIXTURES_REQUIRED wine_server TIMEOUT 300 LABELS wine)
  set(locks ${CMAKE_CURRENT_BINARY_DIR}/video_host_test_locks.cmake)
  file(WRITE ${locks} "if(video_host_test_TESTS)\n  set_tests_properties(\${video_host_test_TESTS} PROPERTIES RESOURCE_LOCK \"zrcap2_registry;monitor_camsim;control_camsim;road_camsim;link_camsim\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks})
endif()
