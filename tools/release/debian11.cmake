# The Linux release's toolchain: the host's clang and CMake against a Debian 11 root
# (tools/release/debian11-root.sh) as the sysroot, so that the library and the tool need no C
# library newer than glibc 2.31 and no C++ runtime newer than GCC 10's.
# Usage: -DCMAKE_TOOLCHAIN_FILE=tools/release/debian11.cmake -DVARNEL_DEBIAN11_ROOT=ROOT
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(NOT VARNEL_DEBIAN11_ROOT)
    message(FATAL_ERROR "VARNEL_DEBIAN11_ROOT names no Debian 11 root")
endif()
# try_compile projects see the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNEL_DEBIAN11_ROOT)
set(CMAKE_SYSROOT ${VARNEL_DEBIAN11_ROOT})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
