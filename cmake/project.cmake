# Helpers for the project's deliverables and tests.
include_guard(GLOBAL)

# A deliverable DLL: a thin shared library over the static library of its code, exporting
# the names and ordinals of its .def file. The C++ runtime is linked in statically so the DLL
# needs nothing but the system DLLs.
#   pictora_dll(TARGET HBBMP32 LIBRARY hbbmp DEF HBBMP32.def [SOURCES dllmain.cpp]
#               [SUFFIX .ds] [RESOURCES x.rc])
# Without SOURCES the DLL gets the plain DllMain shared by the libraries.
function(pictora_dll)
  cmake_parse_arguments(D "" "TARGET;LIBRARY;DEF;SUFFIX" "SOURCES;RESOURCES" ${ARGN})
  # The .def names are undecorated; on i686 the stdcall symbols carry @bytes, so the linked
  # .def is made from the library's symbols and --kill-at drops the decoration again.
  set(def_in ${CMAKE_CURRENT_SOURCE_DIR}/${D_DEF})
  set(def_out ${CMAKE_CURRENT_BINARY_DIR}/${D_TARGET}.linked.def)
  set(decorate OFF)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(decorate ON)
  endif()
  add_custom_command(OUTPUT ${def_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${def_in} -DOUT=${def_out} "-DLIBS=$<TARGET_FILE:${D_LIBRARY}>"
            -DNM=${CMAKE_NM} -DDECORATE=${decorate} -P ${PROJECT_SOURCE_DIR}/cmake/decorate-def.cmake
    DEPENDS ${def_in} ${D_LIBRARY} ${PROJECT_SOURCE_DIR}/cmake/decorate-def.cmake
    COMMENT "Export table of ${D_TARGET}")

  if(NOT D_SOURCES)
    set(D_SOURCES ${PROJECT_SOURCE_DIR}/cmake/dllmain.cpp)
  endif()
  add_library(${D_TARGET} SHARED ${D_SOURCES} ${D_RESOURCES} ${def_out})
  target_link_libraries(${D_TARGET} PRIVATE ${D_LIBRARY} project_warnings)
  set_target_properties(${D_TARGET} PROPERTIES PREFIX "" OUTPUT_NAME ${D_TARGET})
  if(D_SUFFIX)
    set_target_properties(${D_TARGET} PROPERTIES SUFFIX ${D_SUFFIX})
  endif()
  target_link_options(${D_TARGET} PRIVATE -static)
  if(decorate)
    target_link_options(${D_TARGET} PRIVATE -Wl,--kill-at)
  endif()
endfunction()

# A GoogleTest program; each test case becomes a CTest test. Windows programs run under Wine
# with the tree's wineserver kept alive by the wine_server fixture.
#   pictora_test(NAME bmp_header_test SOURCES a.cpp LIBS hbbmp)
function(pictora_test)
  # LABELS: e.g. "tsan" for suites that also run in the ThreadSanitizer build.
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  set(labels "")
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY PICTORA_TSAN_SUITES ${T_NAME})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main project_warnings)
  if(WIN32)
    target_link_options(${T_NAME} PRIVATE -static)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${WINE_TEST})
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
      PROPERTIES FIXTURES_REQUIRED wine_server TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  else()
    # The kernel model's reports name routines by their dynamic symbols.
    set_target_properties(${T_NAME} PROPERTIES ENABLE_EXPORTS ON)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
      PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${labels})
  endif()
endfunction()

# def_exports.h for a test target: the export table as a .def file has it, so a test of the
# built DLL checks every entry by ordinal and by name.
function(pictora_def_exports TARGET DEF)
  file(STRINGS ${DEF} def_lines)
  set(DEF_EXPORTS "")
  foreach(line IN LISTS def_lines)
    if(line MATCHES "^[ \t]+([A-Za-z_0-9]+)[ \t]+@([0-9]+)")
      string(APPEND DEF_EXPORTS "    {${CMAKE_MATCH_2}, \"${CMAKE_MATCH_1}\"},\n")
    endif()
  endforeach()
  get_filename_component(DEF_NAME ${DEF} NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_exports)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/def_exports.h.in ${dir}/def_exports.h @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DEF})
  target_include_directories(${TARGET} PRIVATE ${dir})
endfunction()
