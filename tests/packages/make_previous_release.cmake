# SPDX-License-Identifier: MIT
# Makes the previous release's Debian package, for piuparts to upgrade from:
# loadinterposer 1.0.0.0, one package holding the library, the launcher and
# the development files, made by CPack. It is built from the last commit that
# made it, taken out of the repository's history; a tree without that
# history (a source package, a shallow clone) fails, naming the commit.
#   cmake -DGIT= -DCTEST= -DCPACK= -DSOURCE_DIR= -DWORK_DIR= -DSUB_BUILD= -P make_previous_release.cmake
set(commit 13dcb403a629f0cad90d375016d14cd60156727b)
set(version 1.0.0.0)
set(source "${WORK_DIR}/source")
set(tree "${WORK_DIR}/tree")
set(out "${WORK_DIR}/out")
if(EXISTS "${out}/loadinterposer_${version}_amd64.deb")
    message(STATUS "loadinterposer ${version} was made before: ${out}")
    return()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${source}" "${out}")
execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" archive --format=tar -o "${WORK_DIR}/source.tar" ${commit}
    ERROR_VARIABLE log RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the previous release ${version} is built from commit ${commit}, "
        "which ${SOURCE_DIR} does not have:\n${log}")
endif()
file(ARCHIVE_EXTRACT INPUT "${WORK_DIR}/source.tar" DESTINATION "${source}")
execute_process(
    COMMAND "${CTEST}" --build-and-test "${source}" "${tree}"
        ${SUB_BUILD}
            -DCMAKE_INSTALL_PREFIX=/usr
            -DBUILD_TESTING=OFF
            -DLOADINTERPOSER_BUILD_BENCHMARKS=OFF
            -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        --test-command "${CPACK}" -G DEB -C Release --config "${tree}/CPackConfig.cmake" -B "${out}"
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS "${out}/loadinterposer_${version}_amd64.deb")
    message(FATAL_ERROR "making loadinterposer ${version} from commit ${commit} failed:\n${log}")
endif()
file(REMOVE_RECURSE "${out}/_CPack_Packages")
message(STATUS "made loadinterposer ${version} from commit ${commit} in ${out}")
