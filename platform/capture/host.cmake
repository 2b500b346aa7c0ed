# capture_host: ZRCap2 on its platform models with the simulated camera, hosted in the capture
# process behind video_host.h. Its users see only that header: the driver's own declarations
# stay out of translation units that include <windows.h>.
add_library(capture_host STATIC ${CMAKE_CURRENT_LIST_DIR}/video_host.cpp)
target_include_directories(capture_host PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(capture_host PRIVATE zrcap2 camsim_usbcam project_warnings)

if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/video_host_test.cpp)
  pictora_test(NAME video_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/video_host_test.cpp
    LIBS capture_host advapi32 LABELS wine)
endif()
