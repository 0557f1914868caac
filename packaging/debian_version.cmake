# SPDX-License-Identifier: MIT
# Whether a Debian version of this package is made from this source: its
# upstream part must be the project's version. What a distribution adds
# around it (an epoch, a Debian revision, a binNMU's +b1, an NMU's +nmu1, a
# backport's ~bpo12+1, a stable update's +deb12u1) is its own.
#
# Included by packaging/CMakeLists.txt; run alone for one version:
#   cmake -DDEBIAN_VERSION=1.1.0.0+b1 -DPROJECT_VERSION=1.1.0.0 -P debian_version.cmake
function(loadinterposer_check_debian_version debian_version project_version)
    string(REPLACE "." "\\." upstream "${project_version}")
    if(NOT debian_version MATCHES "^([0-9]+:)?${upstream}([+~][A-Za-z0-9.+~]*)?(-[A-Za-z0-9.+~]+)?$")
        message(FATAL_ERROR "debian/changelog's newest version is ${debian_version}, whose upstream part is not "
            "the project's ${project_version}: add an entry for ${project_version} (dch -v ${project_version})")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    loadinterposer_check_debian_version("${DEBIAN_VERSION}" "${PROJECT_VERSION}")
    message("${DEBIAN_VERSION} is made from ${PROJECT_VERSION}")
endif()
