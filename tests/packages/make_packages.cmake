# SPDX-License-Identifier: MIT
# Makes what ships, into OUT, and unpacks it into a throwaway root, never into
# the machine:
#  - the relocatable .tar.gz and the RPMs, by CPack from a tree configured as
#    the package preset configures it (Release, for /usr with lib64, the
#    report program built against glibc 2.31 fetched from the registry, no
#    tests, no benchmarks, and GoogleTest not allowed); without rpmbuild, the
#    RPMs are skipped with the reason;
#  - the Debian packages, by dpkg-buildpackage from a copy of the source tree,
#    as a distribution rebuilds them. Without debhelper that part is skipped
#    with the reason, and the checks of the .deb files say so.
# SUB_BUILD holds the generator, configuration and compiler options.
#   cmake -DCTEST= -DCPACK= -DSOURCE_DIR= -DWORK_DIR= -DSUB_BUILD= -P make_packages.cmake
set(tree "${WORK_DIR}/tree")
set(out "${WORK_DIR}/out")
file(REMOVE_RECURSE "${out}")
find_program(RPMBUILD rpmbuild)
set(generators "TGZ;RPM")
if(NOT RPMBUILD)
    set(generators TGZ)
    message("Skipped: rpmbuild is not installed, so no RPM was made")
endif()
execute_process(
    COMMAND "${CTEST}" --build-and-test "${SOURCE_DIR}" "${tree}"
        --build-noclean
        ${SUB_BUILD}
            -DCMAKE_INSTALL_PREFIX=/usr
            -DCMAKE_INSTALL_LIBDIR=lib64
            -DBUILD_TESTING=OFF
            -DLOADINTERPOSER_BUILD_BENCHMARKS=OFF
            -DLOADINTERPOSER_PORTABLE_PROGRAMS=ON
            -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
            -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
        --test-command "${CPACK}" -G "${generators}" -C Release --config "${tree}/CPackConfig.cmake" -B "${out}"
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the archive and the RPMs failed:\n${log}")
endif()
message(STATUS "made ${generators} in ${out}")
# The archive unpacked as a user unpacks it, for the checks of what it holds.
file(GLOB archives "${out}/*.tar.gz")
foreach(archive IN LISTS archives)
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${out}/archive")
endforeach()

find_program(DPKG_BUILDPACKAGE dpkg-buildpackage)
find_program(DH dh)
if(NOT DPKG_BUILDPACKAGE OR NOT DH)
    message("Skipped: dpkg-buildpackage and debhelper are not installed, so no .deb was made")
    return()
endif()
# The Debian packages are made again only when a source file changed since
# they were last made: a multi-configuration tree's configurations, and
# later runs, share them.
set(debian_work "${WORK_DIR}/debian")
set(debian_out "${debian_work}/out")
set(made_stamp "${debian_work}/made")
file(GLOB_RECURSE sources LIST_DIRECTORIES false "${SOURCE_DIR}/*")
set(fresh TRUE)
if(NOT EXISTS "${made_stamp}")
    set(fresh FALSE)
else()
    foreach(source IN LISTS sources)
        file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
        if(NOT relative MATCHES "^(build|\\.git|obj-[^/]*)/" AND "${source}" IS_NEWER_THAN "${made_stamp}")
            set(fresh FALSE)
            break()
        endif()
    endforeach()
endif()
if(NOT fresh)
    # A copy of the source as a source package has it: no build trees, no VCS.
    set(source_copy "${debian_work}/loadinterposer")
    file(REMOVE_RECURSE "${debian_work}")
    file(MAKE_DIRECTORY "${source_copy}" "${debian_out}")
    file(GLOB entries RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*" "${SOURCE_DIR}/.ci")
    list(REMOVE_ITEM entries build .git obj-x86_64-linux-gnu)
    foreach(entry IN LISTS entries)
        file(COPY "${SOURCE_DIR}/${entry}" DESTINATION "${source_copy}")
    endforeach()
    execute_process(
        COMMAND "${DPKG_BUILDPACKAGE}" -us -uc
        WORKING_DIRECTORY "${source_copy}"
        OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "dpkg-buildpackage failed:\n${log}")
    endif()
    file(GLOB made "${debian_work}/*.deb" "${debian_work}/*.changes" "${debian_work}/*.dsc"
        "${debian_work}/*.tar.*" "${debian_work}/*.buildinfo")
    file(COPY ${made} DESTINATION "${debian_out}")
    file(TOUCH "${made_stamp}")
else()
    message(STATUS "the Debian packages in ${debian_out} are newer than every source file")
endif()
file(GLOB made "${debian_out}/*")
file(COPY ${made} DESTINATION "${out}")
file(GLOB debs "${out}/*.deb")
foreach(deb IN LISTS debs)
    if(NOT deb MATCHES "-dbgsym_")
        execute_process(COMMAND dpkg-deb -x "${deb}" "${out}/root" COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
message(STATUS "made and unpacked ${debs}")
