# The command palette beside the camera window under Wine: its bitmaps, docking, states and
# commands. The test program stands for the data source's module.
pictora_test(NAME command_palette_test SOURCES command_palette_test.cpp ${window_resources} LIBS pictora_window)
add_dependencies(command_palette_test pictora_images pictora_demo_samples HBUI32)
