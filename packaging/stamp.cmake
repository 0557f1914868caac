# SPDX-License-Identifier: MIT
# Writes the one-line version stamp into the linked library, in a section that
# is not allocated, so it is never mapped. OmbelVersion is the section name the
# inspection tools of the installations it ships in read a version from.
#   cmake -DLIBRARY=<file> -DVERSION=<a.b.c.d> -DOBJCOPY=<objcopy> -P stamp.cmake
# The moment is the link's, in UTC; string(TIMESTAMP) takes SOURCE_DATE_EPOCH
# instead when it is set, which keeps builds reproducible.
foreach(var LIBRARY VERSION OBJCOPY)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "stamp.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "stamp.cmake: version '${VERSION}' is not four numbers")
endif()

string(TIMESTAMP moment "%m/%d/%y %H:%M:%S" UTC)
set(line_file "${LIBRARY}.stamp")
file(WRITE "${line_file}" "${VERSION} ${moment}\n")

# An added section is PROGBITS with alignment 1; without "alloc" it has no
# address and no segment.
execute_process(
    COMMAND "${OBJCOPY}"
        --add-section "OmbelVersion=${line_file}"
        --set-section-flags "OmbelVersion=contents,readonly"
        "${LIBRARY}"
    COMMAND_ERROR_IS_FATAL ANY)
