# SPDX-License-Identifier: MIT
# Builds a C++ program against the oldest glibc the library is tested on
# (Debian 11's glibc 2.31) and that release's C++ runtime (GCC 10's
# libstdc++, linked as a shared library), with this machine's compiler. The
# program then binds no symbol version newer than what Debian 11 has, and
# runs there, on RHEL 9 and on everything newer, wherever the library does.
#
# The headers and libraries are fetched once per build tree from the registry
# the system's apt uses (packaging/fetch_release.py); a tree that cannot fetch
# them fails to configure and says why.

# Set in every directory that includes this file: the functions are defined
# once, globally, but the variables live in the including directory's scope.
set(LOADINTERPOSER_OLDEST_GLIBC_SUITE bullseye)
set(LOADINTERPOSER_OLDEST_GLIBC_VERSION 2.31)
set(LOADINTERPOSER_OLDEST_GLIBCXX_MAJOR 10)
include_guard(GLOBAL)

function(loadinterposer_oldest_glibc_root out_var)
    set(dest "${PROJECT_BINARY_DIR}/oldest-glibc")
    set(root "${dest}/${LOADINTERPOSER_OLDEST_GLIBC_SUITE}/root")
    set(major ${LOADINTERPOSER_OLDEST_GLIBCXX_MAJOR})
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    execute_process(
        COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/packaging/fetch_release.py" --required
            "${dest}" ${LOADINTERPOSER_OLDEST_GLIBC_SUITE}
            libc6 libc6-dev linux-libc-dev libgcc-s1 libgcc-${major}-dev libstdc++6 libstdc++-${major}-dev
            nlohmann-json3-dev
        OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "LOADINTERPOSER_PORTABLE_PROGRAMS needs glibc ${LOADINTERPOSER_OLDEST_GLIBC_VERSION}'s "
            "development files from Debian ${LOADINTERPOSER_OLDEST_GLIBC_SUITE}, and fetching them failed:\n${output}")
    endif()
    set(${out_var} "${root}" PARENT_SCOPE)
endfunction()

# The options that compile and link LANGUAGE (C or CXX) with COMPILER against
# the release unpacked in ROOT instead of the machine's headers, start files
# and libraries, into COMPILE_OUT and LINK_OUT. Shared with the toolchain file
# that builds the test hosts against the same release.
function(loadinterposer_release_options root compiler language compile_out link_out)
    set(arch x86_64-linux-gnu)
    set(major ${LOADINTERPOSER_OLDEST_GLIBCXX_MAJOR})
    execute_process(COMMAND "${compiler}" -print-file-name=include
        OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT IS_ABSOLUTE "${compiler_include}")
        message(FATAL_ERROR "${compiler} does not name its built-in headers: '${compiler_include}'")
    endif()
    # C++ headers come before the C headers they wrap, and the compiler's
    # own built-in headers (stddef.h, the intrinsics) are its own. The joined
    # form keeps CMake from folding the repeated -isystem.
    set(compile -nostdinc)
    set(link "-B${root}/usr/lib/${arch}/")
    if(language STREQUAL "CXX")
        list(APPEND compile
            "-isystem${root}/usr/include/c++/${major}"
            "-isystem${root}/usr/include/${arch}/c++/${major}"
            "-isystem${root}/usr/include/c++/${major}/backward")
        # libgcc and libstdc++ from the release too.
        set(gcc_dir "${root}/usr/lib/gcc/${arch}/${major}")
        list(APPEND link "-B${gcc_dir}/" "-L${gcc_dir}")
    endif()
    list(APPEND compile
        "-isystem${compiler_include}" "-isystem${root}/usr/include/${arch}" "-isystem${root}/usr/include")
    # Found ahead of the machine's; the linker resolves the paths in libc.so's
    # script inside the root too.
    list(APPEND link "-L${root}/usr/lib/${arch}" "-L${root}/lib/${arch}" "-Wl,--sysroot=${root}")
    set(${compile_out} "${compile}" PARENT_SCOPE)
    set(${link_out} "${link}" PARENT_SCOPE)
endfunction()

# Compiles and links TARGET's C++ against the fetched release. libgcc_s stays
# shared, as the shared libstdc++ needs one unwinder.
function(loadinterposer_build_against_oldest_glibc target)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
        message(FATAL_ERROR "LOADINTERPOSER_PORTABLE_PROGRAMS needs GCC or clang, not ${CMAKE_CXX_COMPILER_ID}")
    endif()
    if(LOADINTERPOSER_SANITIZER)
        message(FATAL_ERROR "LOADINTERPOSER_PORTABLE_PROGRAMS does not go with LOADINTERPOSER_SANITIZER: "
            "the sanitizer runtimes are this machine's")
    endif()
    loadinterposer_oldest_glibc_root(root)
    loadinterposer_release_options("${root}" "${CMAKE_CXX_COMPILER}" CXX compile link)
    target_compile_options(${target} PRIVATE ${compile})
    target_link_options(${target} PRIVATE ${link})
    # Hardened as Debian's build flags (hardening=+all) harden the Debian
    # package's copy, whichever compiler builds it: a position-independent
    # executable, stack protection, fortified calls where the build optimises
    # (glibc's checks need it), immediate binding and read-only relocations.
    target_compile_options(${target} PRIVATE -fPIE -fstack-protector-strong -fstack-clash-protection
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE -pie LINKER:-z,now LINKER:-z,relro)
endfunction()
