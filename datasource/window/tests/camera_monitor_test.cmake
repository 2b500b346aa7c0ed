# Opening the camera window and its monitor under Wine: the demonstration samples, a camera
# simulator of its own reached only over the still-picture bridge (so it runs beside the other
# simulators), and a scripted bridge inside the test.
set(monitor_state ${CMAKE_CURRENT_BINARY_DIR}/monitor_camsim)
set(monitor_fixture ${PROJECT_SOURCE_DIR}/datasource/link/tests/camsim_fixture.sh)
add_test(NAME monitor_camsim_start COMMAND ${monitor_fixture} start-bridge ${CAMSIMD} ${monitor_state} 0)
add_test(NAME monitor_camsim_stop COMMAND ${monitor_fixture} stop-bridge ${monitor_state})
set_tests_properties(monitor_camsim_start PROPERTIES FIXTURES_SETUP monitor_camsim FIXTURES_REQUIRED wine_server)
set_tests_properties(monitor_camsim_stop PROPERTIES FIXTURES_CLEANUP monitor_camsim FIXTURES_REQUIRED wine_server)

add_executable(camera_monitor_test camera_monitor_test.cpp ${PROJECT_SOURCE_DIR}/datasource/link/tests/sim_client.cpp
               ${window_resources})
target_include_directories(camera_monitor_test PRIVATE ${PROJECT_SOURCE_DIR}/datasource/link/tests)
target_link_libraries(camera_monitor_test PRIVATE pictora_window ws2_32 GTest::gtest_main project_warnings)
target_link_options(camera_monitor_test PRIVATE -static)
set_target_properties(camera_monitor_test PROPERTIES CROSSCOMPILING_EMULATOR ${WINE_TEST})
# Beside it: the libraries it loads and the samples.
add_dependencies(camera_monitor_test pictora_images pictora_demo_samples HBUI32 HBAPI32 HBTWDS32 HBTIFF32)
# One simulator and one settings file for all: the cases run one at a time.
gtest_discover_tests(camera_monitor_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
  PROPERTIES FIXTURES_REQUIRED monitor_camsim RESOURCE_LOCK monitor_camsim TIMEOUT 300
             ENVIRONMENT "PICTORA_MONITOR_PORTS=Z:${monitor_state}/ports.txt")
