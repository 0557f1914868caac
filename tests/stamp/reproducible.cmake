# SPDX-License-Identifier: MIT
# Builds the library in fresh trees and checks its stamp: with SOURCE_DATE_EPOCH
# two trees give byte-identical files stamped with that moment in UTC; without
# it the stamp is the moment of the link.
# SUB_BUILD holds the generator, configuration and compiler options.
#   cmake -DCTEST= -DSOURCE_DIR= -DWORK_DIR= -DSUB_BUILD= -DMULTI_CONFIG= -DREADELF= -DVERSION=
#         -P reproducible.cmake

function(build_tree tree)
    set(dir "${WORK_DIR}/${tree}")
    file(REMOVE_RECURSE "${dir}")
    execute_process(
        COMMAND "${CTEST}" --build-and-test "${SOURCE_DIR}" "${dir}"
            --build-target loadinterposer
            ${SUB_BUILD} -DBUILD_TESTING=OFF -DLOADINTERPOSER_BUILD_BENCHMARKS=OFF
        OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "building ${dir} failed:\n${log}")
    endif()
    set(subdir "")
    if(MULTI_CONFIG)
        set(subdir "/Release")
    endif()
    set(built "${dir}/packaging${subdir}/libloadinterposer.so" PARENT_SCOPE)
endfunction()

function(stamp_of file out)
    execute_process(COMMAND "${READELF}" -p OmbelVersion "${file}"
        OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
    if(NOT dump MATCHES "\\[ +0\\]  ([0-9.]+) ([0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9])\\\\n")
        message(FATAL_ERROR "no stamp line in ${file}:\n${dump}")
    endif()
    set(${out} "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# 1700000000 is 2023-11-14 22:13:20 UTC.
set(ENV{SOURCE_DATE_EPOCH} 1700000000)
build_tree(epoch-a)
set(first "${built}")
build_tree(epoch-b)
set(second "${built}")
file(SHA256 "${first}" first_hash)
file(SHA256 "${second}" second_hash)
if(NOT first_hash STREQUAL second_hash)
    message(FATAL_ERROR "two build trees gave different files:\n  ${first}\n  ${second}")
endif()
stamp_of("${first}" stamp)
if(NOT stamp STREQUAL "${VERSION} 11/14/23 22:13:20")
    message(FATAL_ERROR "stamp under SOURCE_DATE_EPOCH is '${stamp}'")
endif()
message(STATUS "identical, stamped '${stamp}'")

# Without it: the link's own moment, in UTC. Compared as yymmddHHMMSS.
unset(ENV{SOURCE_DATE_EPOCH})
string(TIMESTAMP before "%y%m%d%H%M%S" UTC)
build_tree(now)
string(TIMESTAMP after "%y%m%d%H%M%S" UTC)
stamp_of("${built}" stamp)
string(REGEX REPLACE "^[0-9.]+ (..)/(..)/(..) (..):(..):(..)$" "\\3\\1\\2\\4\\5\\6" moment "${stamp}")
if(moment LESS before OR moment GREATER after)
    message(FATAL_ERROR "stamp '${stamp}' is not the build's moment (${before} to ${after} UTC)")
endif()
message(STATUS "stamped at link time: '${stamp}'")
file(REMOVE_RECURSE "${WORK_DIR}")
