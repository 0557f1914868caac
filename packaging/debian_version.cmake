# SPDX-License-Identifier: MIT
# Whether a Debian version of this package is made from this source: its
# upstream part must be the project's version. What a distribution adds
# around it (an epoch, a Debian revision, a binNMU's +b1, an NMU's +nmu1, a
# backport's ~bpo12+1, a stable update's +deb12u1) is its own.
#
# Included by packaging/CMakeLists.txt; run alone for one version:
#   cmake -DDEBIAN_VERSION=1.1.0.0+b1 -DPROJECT_VERSION=1.1.0.0 -P debian_version.cmake
# Sets OUT_VAR to whether DEBIAN_VERSION is made from PROJECT_VERSION.
function(loadinterposer_debian_version_is_ours debian_version project_version out_var)
    string(REPLACE "." "\\." upstream "${project_version}")
    set(ours FALSE)
    if(debian_version MATCHES "^([0-9]+:)?${upstream}([+~][A-Za-z0-9.+~]*)?(-[A-Za-z0-9.+~]+)?$")
        set(ours TRUE)
    endif()
    set(${out_var} ${ours} PARENT_SCOPE)
endfunction()

function(loadinterposer_check_debian_version debian_version project_version)
    loadinterposer_debian_version_is_ours("${debian_version}" "${project_version}" ours)
    if(NOT ours)
        message(FATAL_ERROR "debian/changelog's newest version is ${debian_version}, whose upstream part is not "
            "the project's ${project_version}: add an entry for ${project_version} (dch -v ${project_version})")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    loadinterposer_debian_version_is_ours("${DEBIAN_VERSION}" "${PROJECT_VERSION}" ours)
    if(ours)
        message("made from this source: ${DEBIAN_VERSION}")
    else()
        message("not made from this source: ${DEBIAN_VERSION}")
    endif()
endif()
