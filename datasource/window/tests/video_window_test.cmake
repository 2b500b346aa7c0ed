# The PC-camera mode under Wine against a capture library of the test's own, over the camera
# window opened from its real template.
pictora_test(NAME video_window_test SOURCES video_window_test.cpp ${window_resources} LIBS pictora_window)
add_dependencies(video_window_test pictora_images HBUI32 HBAPI32)

# The same through our avicap32.dll in the prefix's system directory, with the capture driver and
# the simulated camera hosted in the process: live frames, the driver's registry values, a
# snapshot transferred, the camera's button. The capture window's test helpers read its pictures.
if(TARGET avicap32)
  add_executable(video_window_test_capture video_window_test_capture.cpp ${window_resources})
  target_include_directories(video_window_test_capture PRIVATE ${PROJECT_SOURCE_DIR}/platform/capture
                             ${PROJECT_SOURCE_DIR}/platform/capture/tests)
  target_link_libraries(video_window_test_capture PRIVATE pictora_window advapi32 gdi32 GTest::gtest_main
                        project_warnings)
  target_link_options(video_window_test_capture PRIVATE -static)
  set_target_properties(video_window_test_capture PROPERTIES CROSSCOMPILING_EMULATOR ${WINE_TEST})
  add_dependencies(video_window_test_capture avicap32 pictora_images HBUI32 HBAPI32 HBTWDS32)
  # One case in one process; added whole because discovered tests cannot take lists of fixtures.
  # Streaming sets the driver's registry values that the link and every camera window's monitor
  # read: it runs apart from their tests.
  add_test(NAME video_window_test_capture COMMAND video_window_test_capture)
  set_tests_properties(video_window_test_capture PROPERTIES FIXTURES_REQUIRED "wine_server;capture_library"
                       RESOURCE_LOCK "zrcap2_registry;monitor_camsim;control_camsim;road_camsim;link_camsim" TIMEOUT 300)
endif()
