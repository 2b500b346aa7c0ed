# capture_host: ZRCap2 on its platform models with the simulated camera, hosted in the capture
# process behind video_host.h. Its users see only that header: the driver's own declarations
# stay out of translation units that include <windows.h>.
add_library(capture_host STATIC ${CMAKE_CURRENT_LIST_DIR}/video_host.cpp)
target_include_directories(capture_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(capture_host PRIVATE zrcap2 camsim_usbcam project_warnings)

# The host under Wine. Its cases write the driver's values into the prefix's HKLM, which the
# camera window's and the still link's tests read: they never run beside those, nor beside each other.
if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/video_host_test.cpp)
  add_executable(video_host_test ${CMAKE_CURRENT_LIST_DIR}/tests/video_host_test.cpp)
  target_link_libraries(video_host_test PRIVATE capture_host advapi32 GTest::gtest_main project_warnings)
  target_link_options(video_host_test PRIVATE -static)
  set_target_properties(video_host_test PROPERTIES CROSSCOMPILING_EMULATOR ${WINE_TEST})
  gtest_discover_tests(video_host_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
    PROPERTIES FIXTURES_REQUIRED wine_server TIMEOUT 300 LABELS wine
               RESOURCE_LOCK "capture_driver;monitor_camsim;control_camsim;road_camsim;link_camsim")
endif()
