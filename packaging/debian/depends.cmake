# SPDX-License-Identifier: MIT
# Read by CPack for each package it makes: for the .deb, Depends is derived
# from the files themselves. Every needed library must be one libc6 ships, and
# the minimum libc6 is the one that defines the newest GLIBC_ symbol version
# any file binds. (dpkg-shlibdeps would find the same, but makes CPack add
# ldconfig calls to maintainer scripts that a library without a soname does
# not need.)
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
if(CPACK_BUILD_CONFIG)
    set(listing "${CPACK_LOADINTERPOSER_ELF_FILES_PREFIX}${CPACK_BUILD_CONFIG}.cmake")
else()
    file(GLOB listing "${CPACK_LOADINTERPOSER_ELF_FILES_PREFIX}*.cmake")
    list(GET listing 0 listing)
endif()
include("${listing}")  # sets elf_files

set(from_libc6 libc.so.6 libdl.so.2 libpthread.so.0 libm.so.6 librt.so.1 ld-linux-x86-64.so.2)
set(newest "")
foreach(file IN LISTS elf_files)
    execute_process(COMMAND "${CPACK_LOADINTERPOSER_READELF}" -dVW "${file}"
        OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dump}")
    foreach(entry IN LISTS needed)
        string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" name "${entry}")
        list(FIND from_libc6 "${name}" known)
        if(known LESS 0)
            message(FATAL_ERROR "${file} needs ${name}, which libc6 does not ship: name its package in Depends")
        endif()
    endforeach()
    string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" versions "${dump}")
    foreach(entry IN LISTS versions)
        string(REGEX REPLACE "Name: GLIBC_" "" version "${entry}")
        if(newest STREQUAL "" OR version VERSION_GREATER newest)
            set(newest "${version}")
        endif()
    endforeach()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
