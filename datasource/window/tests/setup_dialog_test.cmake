# The Setup dialog under Wine: run modally from its real template over the camera window, with a
# demonstration sample as the previewed thumbnail.
pictora_test(NAME setup_dialog_test SOURCES setup_dialog_test.cpp ${window_resources} LIBS pictora_window)
add_dependencies(setup_dialog_test pictora_images pictora_demo_samples HBUI32 HBAPI32)
