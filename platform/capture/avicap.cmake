# avicap32.dll: the capture library a capture client loads from the system directory, with its
# capture window and the driver's dialogs; the driver itself is hosted in the process.
enable_language(RC)
add_library(avicap STATIC avicap.cpp capture_window.cpp capture_dialogs.cpp)
target_include_directories(avicap PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(avicap PUBLIC user32 gdi32 comctl32 PRIVATE project_warnings)
# The dialog templates; also linked into the tests that open the dialogs.
set(avicap_resources ${CMAKE_CURRENT_SOURCE_DIR}/capture_dialogs.rc)

pictora_dll(TARGET avicap32 LIBRARY avicap DEF avicap32.def SOURCES avicap_dll.cpp RESOURCES ${avicap_resources})
target_link_libraries(avicap32 PRIVATE capture_host)

if(BUILD_TESTING)
  # Puts avicap32.dll where a program loading the system's capture library finds it: the prefix's
  # system directory, over Wine's own (wine-test prefers a native avicap32). Tests that need it
  # say FIXTURES_REQUIRED capture_library.
  # Copied beside it and renamed over it: a program still mapping the old file keeps it whole.
  add_test(NAME capture_library_install
    COMMAND sh -c "d=\"$(\"$2\" --prefix)/drive_c/windows/system32\" && cp \"$1\" \"$d/avicap32.dll.new\" && mv -f \"$d/avicap32.dll.new\" \"$d/avicap32.dll\""
            install $<TARGET_FILE:avicap32> ${WINE_TEST})
  set_tests_properties(capture_library_install PROPERTIES FIXTURES_SETUP capture_library FIXTURES_REQUIRED wine_server)

  # Makes every case gtest_discover_tests finds in TARGET require the installed library and the
  # Wine server, and take the lock zrcap2_registry: the hosted driver writes StreamRunning and
  # TriggerEvent into the prefix's one service key, which cases running side by side would
  # overwrite under each other. A list given to gtest_discover_tests's PROPERTIES reaches the
  # cases split into separate words (the second fixture is lost), so the properties are set once
  # the cases are known. Call it after gtest_discover_tests, in the same directory.
  function(require_capture_library target)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_capture_library.cmake)
    file(WRITE ${script} "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED \"wine_server;capture_library\" RESOURCE_LOCK zrcap2_registry)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endfunction()

  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/avicap_tests.cmake)
endif()
