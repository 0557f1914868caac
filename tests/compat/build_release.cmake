# SPDX-License-Identifier: MIT
# Builds the loader scenarios against a fetched glibc release with
# ctest --build-and-test, or reports the test skipped when the release was not
# fetched. SUB_BUILD holds the generator, configuration and compiler options.
#   cmake -DCTEST= -DSOURCE= -DBINARY= -DSUB_BUILD= -DROOT= -DINTERPOSER= -DTESTS_DIR=
#         -P build_release.cmake
if(NOT EXISTS "${ROOT}/../complete")
    message("Skipped: ${ROOT} was not fetched")
    return()
endif()
execute_process(
    COMMAND "${CTEST}" --build-and-test "${SOURCE}" "${BINARY}"
        --build-noclean
        ${SUB_BUILD}
            "-DCMAKE_TOOLCHAIN_FILE=${SOURCE}/../release-toolchain.cmake"
            "-DRELEASE_ROOT=${ROOT}"
            "-DINTERPOSER=${INTERPOSER}"
            "-DTESTS_DIR=${TESTS_DIR}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "building against ${ROOT} failed")
endif()
