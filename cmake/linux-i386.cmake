# Linux i386: the portable code as a 32-bit program, run under user-mode QEMU (this kernel
# executes no 32-bit code). Same code generation as the shipped i686 modules: no SSE2 in
# general code, x87 floating point; the decoder's SSE2 kernels are chosen at run time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# PICTORA_EMULATED: randomised tests take their smaller counts (the emulator runs optimised
# code about as fast as a debug build natively).
set(CMAKE_C_FLAGS_INIT "-m32 -DPICTORA_EMULATED")
set(CMAKE_CXX_FLAGS_INIT "-m32 -DPICTORA_EMULATED")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The 64-bit libraries of the host must not be picked up.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
find_program(PICTORA_QEMU_I386 qemu-i386 REQUIRED)
# Every program gets a launcher NAME.qemu beside it (CMakeLists.txt); CTest and the tests that
# start programs go through it, as this kernel cannot exec an i386 program itself.
set(PICTORA_LAUNCHER_SUFFIX .qemu)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-i386-run)
