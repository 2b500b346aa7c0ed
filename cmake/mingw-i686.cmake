# Windows i686 modules: the 32-bit deliverables. Their smoke suite runs 32-bit Wine under qemu-i386.
set(_triple i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
