# Windows i686 modules: the 32-bit deliverables. Built and linked only (this kernel runs no 32-bit code).
set(_triple i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
