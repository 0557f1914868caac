# SPDX-License-Identifier: MIT
# Builds C programs and libraries against another glibc release's headers and
# libraries, unpacked in RELEASE_ROOT, with this machine's compiler: what they
# bind is what that release defines. The compiler is the one the calling build
# names (gcc or clang), with its own built-in headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(NOT CMAKE_C_COMPILER)
    set(CMAKE_C_COMPILER gcc)
endif()
if(NOT RELEASE_ROOT)
    message(FATAL_ERROR "RELEASE_ROOT is not set")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../../packaging/oldest_glibc.cmake")
loadinterposer_release_options("${RELEASE_ROOT}" "${CMAKE_C_COMPILER}" C compile link)
list(JOIN compile " " compile)
list(JOIN link " " link)
set(CMAKE_C_FLAGS_INIT "${compile} -fno-stack-protector")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link} -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link} -static-libgcc")
# Try-compiles need the root too.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RELEASE_ROOT)
