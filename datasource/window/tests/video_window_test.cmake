# The PC-camera mode under Wine against a capture library of the test's own, over the camera
# window opened from its real template.
pictora_test(NAME video_window_test SOURCES video_window_test.cpp ${window_resources} LIBS pictora_window)
add_dependencies(video_window_test pictora_images HBUI32 HBAPI32)
