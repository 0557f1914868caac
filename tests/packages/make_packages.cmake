# SPDX-License-Identifier: MIT
# Makes what ships, into OUT, and unpacks it into a throwaway root, never into
# the machine:
#  - the relocatable .tar.gz, by CPack from a tree configured as the package
#    preset configures it (Release, for /usr with lib64, the report program
#    built against glibc 2.31 fetched from the registry, no tests, no
#    benchmarks, and GoogleTest not allowed). Where the registry cannot be
#    reached it is skipped, and OUT/archive-skipped says why; with
#    LOADINTERPOSER_COMPAT_REQUIRED set that fails instead;
#  - the RPMs, by rpmbuild -ba from packaging/loadinterposer.spec and a
#    source tarball of the source, twice, the second time into OUT/rebuilt
#    (the checks compare them), again only when a source file changed.
#    Without rpmbuild they are skipped with the reason;
#  - the Debian packages, by dpkg-buildpackage from a copy of the source, as
#    a distribution rebuilds them, with nocheck: the tree that runs this
#    runs those tests itself. Without debhelper they are skipped with the
#    reason, and the checks of the .deb files say so.
# The copy of the source leaves out .git and every build tree inside the
# source, whatever its name (a directory holding a CMakeCache.txt): this
# tree's own is one of them. SUB_BUILD holds the generator, configuration
# and compiler options; CC and CXX are this tree's compilers, which the
# Debian build uses too, whatever the environment says.
#   cmake -DCTEST= -DCPACK= -DCC= -DCXX= -DVERSION= -DSOURCE_DIR= -DWORK_DIR= -DSUB_BUILD= -P make_packages.cmake
set(tree "${WORK_DIR}/tree")
set(out "${WORK_DIR}/out")
file(REMOVE_RECURSE "${out}")
file(MAKE_DIRECTORY "${out}")

# The source's files, relative to it, and the newest of them.
function(source_files dir out_var)
    set(found "")
    file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${dir}*" "${SOURCE_DIR}/${dir}.*")
    list(REMOVE_DUPLICATES entries)
    foreach(entry IN LISTS entries)
        get_filename_component(name "${entry}" NAME)
        if(name STREQUAL ".git" OR name STREQUAL "." OR name STREQUAL "..")
            continue()
        endif()
        # Build trees are never walked: what lies below them (a whole root
        # file system, names with brackets or semicolons) is not source.
        if(dir STREQUAL "" AND name MATCHES "^(build|_build|out|cmake-build-.*|obj-.*)$")
            continue()
        endif()
        if(IS_DIRECTORY "${SOURCE_DIR}/${entry}" AND NOT IS_SYMLINK "${SOURCE_DIR}/${entry}")
            if(NOT EXISTS "${SOURCE_DIR}/${entry}/CMakeCache.txt")
                source_files("${entry}/" below)
                list(APPEND found ${below})
            endif()
        else()
            list(APPEND found "${entry}")
        endif()
    endforeach()
    set(${out_var} "${found}" PARENT_SCOPE)
endfunction()
source_files("" sources)
# Build trees under the names debian/source/options ignores, whatever they
# hold: the presets' build/ (where the package preset leaves build/packages/,
# no tree of its own), _build/, out/, IDEs' cmake-build-*/ and debhelper's
# obj-*/.
list(FILTER sources EXCLUDE REGEX "^(build|_build|out|cmake-build-[^/]*|obj-[^/]*)/")

# Copies the source into DESTINATION.
function(copy_source destination)
    file(REMOVE_RECURSE "${destination}")
    foreach(source IN LISTS sources)
        get_filename_component(dir "${destination}/${source}" DIRECTORY)
        file(COPY "${SOURCE_DIR}/${source}" DESTINATION "${dir}")
    endforeach()
endfunction()

# Whether STAMP exists, holds TEXT, and is newer than every source file.
function(made_since stamp text out_var)
    set(fresh FALSE)
    if(EXISTS "${stamp}")
        file(READ "${stamp}" made_before)
        if(made_before STREQUAL text)
            set(fresh TRUE)
            foreach(source IN LISTS sources)
                if("${SOURCE_DIR}/${source}" IS_NEWER_THAN "${stamp}")
                    set(fresh FALSE)
                    break()
                endif()
            endforeach()
        endif()
    endif()
    set(${out_var} ${fresh} PARENT_SCOPE)
endfunction()

# --- The archive --------------------------------------------------------------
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
            -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
        --test-command "${CPACK}" -G TGZ -C Release --config "${tree}/CPackConfig.cmake" -B "${out}"
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    # The report program needs glibc 2.31 from the registry; unreachable, it
    # is the one thing missing, which the checks of the archive say.
    if(log MATCHES "could not download bullseye: ([^\n]*)" AND NOT DEFINED ENV{LOADINTERPOSER_COMPAT_REQUIRED})
        set(reason "the archive's report program is built against glibc 2.31 from Debian's registry, and "
            "it could not be reached: ${CMAKE_MATCH_1}")
        string(JOIN "" reason ${reason})
        file(WRITE "${out}/archive-skipped" "${reason}\n")
        message("Skipped: ${reason}")
    else()
        message(FATAL_ERROR "building the archive failed:\n${log}")
    endif()
else()
    message(STATUS "made the archive in ${out}")
    # Unpacked as a user unpacks it, for the checks of what it holds.
    file(GLOB archives "${out}/*.tar.gz")
    foreach(archive IN LISTS archives)
        file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${out}/archive")
    endforeach()
    file(COPY "${tree}/compile_commands.json" DESTINATION "${out}/archive")
endif()
file(REMOVE_RECURSE "${out}/_CPack_Packages")

# --- The RPMs ---------------------------------------------------------------------
find_program(RPMBUILD rpmbuild)
if(NOT RPMBUILD)
    message("Skipped: rpmbuild is not installed, so no RPM was made")
else()
    set(topdir "${WORK_DIR}/rpmbuild")
    set(name "loadinterposer-${VERSION}")
    # Made again only when a source file changed since they were last made:
    # a multi-configuration tree's configurations, and later runs, share them.
    made_since("${topdir}/made" "${VERSION}\n" fresh)
endif()
if(RPMBUILD AND fresh)
    message(STATUS "the RPMs in ${topdir} are newer than every source file")
elseif(RPMBUILD)
    file(REMOVE_RECURSE "${topdir}")
    copy_source("${topdir}/${name}")
    file(MAKE_DIRECTORY "${topdir}/SOURCES")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E tar cfz "${topdir}/SOURCES/${name}.tar.gz" "${name}"
        WORKING_DIRECTORY "${topdir}" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${topdir}/${name}")
    # Twice in the same place, as a distribution's build root builds: the
    # source RPM records the build's paths. rpm does not own the build tools
    # here, so it checks no build requirement. Its database is one of its own,
    # not ~/.rpmdb: a Debian build's HOME may not be writable.
    foreach(into "${out}" "${out}/rebuilt")
        file(REMOVE_RECURSE "${topdir}/RPMS" "${topdir}/SRPMS" "${topdir}/BUILD")
        execute_process(
            COMMAND "${RPMBUILD}" -ba --nodeps --noclean --define "_topdir ${topdir}" --define "_dbpath ${topdir}/rpmdb"
                "${SOURCE_DIR}/packaging/loadinterposer.spec"
            OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "rpmbuild -ba packaging/loadinterposer.spec failed:\n${log}")
        endif()
        file(GLOB rpms "${topdir}/RPMS/*/*.rpm" "${topdir}/SRPMS/*.rpm")
        string(REPLACE "${out}" "" into_name "${into}")
        file(COPY ${rpms} DESTINATION "${topdir}/out${into_name}")
    endforeach()
    # The library and the report program as the RPM spec's build linked them,
    # for the checks of their form and that rpm packs the library unchanged.
    file(COPY "${topdir}/BUILD/${name}/redhat-linux-build/packaging/libloadinterposer.so"
        "${topdir}/BUILD/${name}/redhat-linux-build/launcher/loadinterposer-report"
        DESTINATION "${topdir}/out/rpm-built")
    file(WRITE "${topdir}/made" "${VERSION}\n")
    message(STATUS "made ${rpms}")
endif()
if(RPMBUILD)
    file(GLOB made "${topdir}/out/*")
    file(COPY ${made} DESTINATION "${out}")
endif()

# --- The Debian packages --------------------------------------------------------
find_program(DPKG_BUILDPACKAGE dpkg-buildpackage)
find_program(DH dh)
if(NOT DPKG_BUILDPACKAGE OR NOT DH)
    message("Skipped: dpkg-buildpackage and debhelper are not installed, so no .deb was made")
    return()
endif()
# The Debian packages are made again only when a source file changed since
# they were last made, or the compilers did: a multi-configuration tree's
# configurations, and later runs, share them.
set(debian_work "${WORK_DIR}/debian")
set(debian_out "${debian_work}/out")
set(made_stamp "${debian_work}/made")
set(made_with "CC=${CC} CXX=${CXX}\n")
set(fresh TRUE)
if(NOT EXISTS "${made_stamp}")
    set(fresh FALSE)
else()
    file(READ "${made_stamp}" made_before)
    if(NOT made_before STREQUAL made_with)
        set(fresh FALSE)
    endif()
    foreach(source IN LISTS sources)
        if(fresh AND "${SOURCE_DIR}/${source}" IS_NEWER_THAN "${made_stamp}")
            set(fresh FALSE)
        endif()
    endforeach()
endif()
if(NOT fresh)
    # A copy of the source as a source package has it: no build trees, no VCS.
    set(source_copy "${debian_work}/loadinterposer")
    file(REMOVE_RECURSE "${debian_work}")
    copy_source("${source_copy}")
    file(MAKE_DIRECTORY "${debian_out}")
    execute_process(
        # Run inside a Debian build (dh_auto_test), none of its settings
        # reach this one.
        COMMAND "${CMAKE_COMMAND}" -E env
            --unset=DH_INTERNAL_OPTIONS --unset=DH_INTERNAL_OVERRIDE --unset=DH_INTERNAL_BUILDFLAGS
            --unset=DH_OPTIONS --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
            --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS
            "CC=${CC}" "CXX=${CXX}" DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck
            "${DPKG_BUILDPACKAGE}" -us -uc
        WORKING_DIRECTORY "${source_copy}"
        OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "dpkg-buildpackage failed:\n${log}")
    endif()
    file(GLOB made "${debian_work}/*.deb" "${debian_work}/*.changes" "${debian_work}/*.dsc"
        "${debian_work}/*.tar.*" "${debian_work}/*.buildinfo")
    file(COPY ${made} DESTINATION "${debian_out}")
    file(WRITE "${made_stamp}" "${made_with}")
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
