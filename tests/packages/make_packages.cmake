# SPDX-License-Identifier: MIT
# Builds the shipped files as the package preset does (Release, for /usr, no
# tests, no benchmarks, and GoogleTest not allowed),
# makes the .deb and .tar.gz with CPack, and unpacks the .deb into a
# throwaway root, never into the machine.
# SUB_BUILD holds the generator, configuration and compiler options.
#   cmake -DCTEST= -DCPACK= -DSOURCE_DIR= -DWORK_DIR= -DSUB_BUILD= -P make_packages.cmake
set(tree "${WORK_DIR}/tree")
set(out "${WORK_DIR}/out")
file(REMOVE_RECURSE "${out}")
execute_process(
    COMMAND "${CTEST}" --build-and-test "${SOURCE_DIR}" "${tree}"
        --build-noclean
        ${SUB_BUILD}
            -DCMAKE_INSTALL_PREFIX=/usr
            -DBUILD_TESTING=OFF
            -DLOADINTERPOSER_BUILD_BENCHMARKS=OFF
            -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
            -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
        --test-command "${CPACK}" -G "DEB;TGZ" -C Release --config "${tree}/CPackConfig.cmake" -B "${out}"
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the packages failed:\n${log}")
endif()
file(GLOB deb "${out}/*.deb")
execute_process(COMMAND dpkg-deb -x "${deb}" "${out}/root" COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "made and unpacked ${deb}")
