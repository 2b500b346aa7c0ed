# The Camera Control dialog under Wine, run modally over a camera window opened against a camera
# simulator of its own: the still-picture bridge for the grid, the serial line as COM7 for the
# shot and the live view.
set(control_state ${CMAKE_CURRENT_BINARY_DIR}/control_camsim)
set(control_fixture ${CMAKE_CURRENT_SOURCE_DIR}/control_camsim.sh)
set(control_com 7)
add_test(NAME control_camsim_start COMMAND ${control_fixture} start ${CAMSIMD} ${control_state} ${WINE_TEST} ${control_com})
add_test(NAME control_camsim_stop COMMAND ${control_fixture} stop ${control_state} ${WINE_TEST} ${control_com})
set_tests_properties(control_camsim_start PROPERTIES FIXTURES_SETUP control_camsim FIXTURES_REQUIRED wine_server)
set_tests_properties(control_camsim_stop PROPERTIES FIXTURES_CLEANUP control_camsim FIXTURES_REQUIRED wine_server)
# The link's tests search COM ports 1 to 255 of the same prefix and must meet only their own
# cameras (and their fixture clears every COM port when it starts): ours joins the prefix only
# once their fixture is gone. Without the link's tests in the run this orders nothing.
set_tests_properties(control_camsim_start PROPERTIES DEPENDS link_camsim_stop)

add_executable(control_dialog_test control_dialog_test.cpp ${PROJECT_SOURCE_DIR}/datasource/link/tests/sim_client.cpp
               ${window_resources})
target_include_directories(control_dialog_test PRIVATE ${PROJECT_SOURCE_DIR}/datasource/link/tests)
target_link_libraries(control_dialog_test PRIVATE pictora_window ws2_32 GTest::gtest_main project_warnings)
target_link_options(control_dialog_test PRIVATE -static)
set_target_properties(control_dialog_test PROPERTIES CROSSCOMPILING_EMULATOR ${WINE_TEST})
add_dependencies(control_dialog_test pictora_images pictora_demo_samples HBUI32 HBAPI32 HBTWDS32 HBTIFF32)
# One simulator and one settings file for all: the cases run one at a time.
gtest_discover_tests(control_dialog_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
  PROPERTIES FIXTURES_REQUIRED control_camsim RESOURCE_LOCK control_camsim TIMEOUT 300
             ENVIRONMENT "PICTORA_CONTROL_PORTS=Z:${control_state}/camera.ini")
