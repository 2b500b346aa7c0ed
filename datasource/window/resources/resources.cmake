# The data source's images: drawn at build time by a small program compiled for the build
# machine, then compiled into Pictora.ds beside the string table as PICTORA_IMAGES.
find_program(PICTORA_HOST_CXX NAMES c++ g++ clang++ HINTS /usr/bin REQUIRED)
set(image_dir ${CMAKE_CURRENT_BINARY_DIR}/images)
set(pictora_image_files ${image_dir}/camera.ico ${image_dir}/top.ico ${image_dir}/bottom.ico
                        ${image_dir}/hand.cur ${image_dir}/logo.bmp)
add_custom_command(OUTPUT ${pictora_image_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${image_dir}
  COMMAND ${PICTORA_HOST_CXX} -std=c++20 -O1 -o ${image_dir}/draw_images ${CMAKE_CURRENT_LIST_DIR}/draw_images.cpp
  COMMAND ${image_dir}/draw_images ${image_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/draw_images.cpp
  COMMENT "Images of Pictora.ds")
add_custom_target(pictora_images DEPENDS ${pictora_image_files})
configure_file(${CMAKE_CURRENT_LIST_DIR}/images.rc.in ${image_dir}/images.rc @ONLY)
set(PICTORA_IMAGES ${image_dir}/images.rc)
set_source_files_properties(${PICTORA_IMAGES} PROPERTIES OBJECT_DEPENDS "${pictora_image_files}")

if(BUILD_TESTING)
  # Every resource read back from the built Pictora.ds.
  pictora_test(NAME pictora_resources_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/resources_test.cpp
    LIBS gdi32 user32)
  add_dependencies(pictora_resources_test Pictora)
endif()
