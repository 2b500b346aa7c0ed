# Windows x86_64 modules, built with MinGW-w64 (posix threads) and run under Wine.
set(_triple x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
