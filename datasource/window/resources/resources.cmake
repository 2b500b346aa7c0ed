# The data source's images: drawn at build time by a small program compiled for the build
# machine, then compiled into Pictora.ds beside the string table as PICTORA_IMAGES.
find_program(PICTORA_HOST_CXX NAMES c++ g++ clang++ HINTS /usr/bin REQUIRED)
set(image_dir ${CMAKE_CURRENT_BINARY_DIR}/images)
set(pictora_image_files ${image_dir}/camera.ico ${image_dir}/top.ico ${image_dir}/bottom.ico
                        ${image_dir}/hand.cur ${image_dir}/logo.bmp)
# Builds the drawing program <program>.cpp of this folder for the build machine and runs it into
# image_dir; the files it writes follow the comment.
function(pictora_drawn_images program comment)
  add_custom_command(OUTPUT ${ARGN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${image_dir}
    COMMAND ${PICTORA_HOST_CXX} -std=c++20 -O1 -o ${image_dir}/${program} ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp
    COMMAND ${image_dir}/${program} ${image_dir}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp
    COMMENT "${comment}")
endfunction()
pictora_drawn_images(draw_images "Images of Pictora.ds" ${pictora_image_files})
# The command palette's 32 button faces: caption plus U (up), D (pressed), F (focus), X (greyed).
set(palette_files "")
foreach(command SELALL DSELALL ACQUIRE CTRL SNAP VIDEO EXIT SETUP)
  foreach(face U D F X)
    list(APPEND palette_files ${image_dir}/${command}${face}.bmp)
  endforeach()
endforeach()
pictora_drawn_images(draw_palette "Command palette buttons of Pictora.ds" ${palette_files})
list(APPEND pictora_image_files ${palette_files})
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
