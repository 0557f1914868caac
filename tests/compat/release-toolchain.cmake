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
set(arch x86_64-linux-gnu)
execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=include
    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT IS_ABSOLUTE "${compiler_include}")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} does not name its built-in headers: '${compiler_include}'")
endif()
set(CMAKE_C_FLAGS_INIT
    "-nostdinc -isystem ${compiler_include} -isystem ${RELEASE_ROOT}/usr/include -isystem ${RELEASE_ROOT}/usr/include/${arch} -fno-stack-protector")
set(link_flags
    "-B ${RELEASE_ROOT}/usr/lib/${arch}/ -L ${RELEASE_ROOT}/usr/lib/${arch} -L ${RELEASE_ROOT}/lib/${arch} -Wl,--sysroot=${RELEASE_ROOT} -static-libgcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
# Try-compiles need the root too.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RELEASE_ROOT)
