# Builds the loader scenarios against a fetched glibc release with
# ctest --build-and-test, or reports the test skipped when the release was not
# fetched.
#   cmake -DCTEST= -DSOURCE= -DBINARY= -DCONFIG= -DROOT= -DINTERPOSER= -DTESTS_DIR= -DGENERATOR= -DMAKE_PROGRAM=
#         -P build_release.cmake
if(NOT EXISTS "${ROOT}/../complete")
    message("Skipped: ${ROOT} was not fetched")
    return()
endif()
execute_process(
    COMMAND "${CTEST}" --build-and-test "${SOURCE}" "${BINARY}"
        --build-generator "${GENERATOR}"
        --build-makeprogram "${MAKE_PROGRAM}"
        --build-noclean
        --build-config "${CONFIG}"
        --build-options
            "-DCMAKE_TOOLCHAIN_FILE=${SOURCE}/../release-toolchain.cmake"
            "-DRELEASE_ROOT=${ROOT}"
            "-DINTERPOSER=${INTERPOSER}"
            "-DTESTS_DIR=${TESTS_DIR}"
            "-DCMAKE_CONFIGURATION_TYPES=${CONFIG}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "building against ${ROOT} failed")
endif()
