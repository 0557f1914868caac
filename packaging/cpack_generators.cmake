# SPDX-License-Identifier: MIT
# Read by CPack for each generator: the RPMs leave out the lintian overrides,
# which are Debian's; the archive takes every file.
if(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_COMPONENTS_ALL library launcher development)
endif()
