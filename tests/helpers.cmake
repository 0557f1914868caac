# SPDX-License-Identifier: MIT
# Building the loader scenarios' fixtures and hosts: used by the main build and
# by the build of the same scenarios against other glibc releases
# (compat/release_build), which defines loadinterposer_fixture as a no-op.

# The scenarios whose hosts run under every glibc release's loader.
set(LOADINTERPOSER_LOADER_SCENARIOS isolation caller_attribution first_call platform_contract placements)

# Every target's name carries the project's prefix, so that none can clash
# with a target of a project that includes this one. The files, and the
# constants of configured.hpp, keep the short name: loadinterposer_isolation_host
# builds isolation_host, known to the tests as configured::isolation_host.
function(loadinterposer_short_name out target)
    string(REGEX REPLACE "^loadinterposer_" "" short "${target}")
    set(${out} "${short}" PARENT_SCOPE)
endfunction()
function(loadinterposer_short_output_name target)
    loadinterposer_short_name(short ${target})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${short})
endfunction()

# A fixture library: a tiny shared object that makes loader behaviour visible.
function(loadinterposer_fixture_library name)
    add_library(${name} SHARED ${ARGN})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
    loadinterposer_short_output_name(${name})
    target_link_libraries(${name} PRIVATE loadinterposer_test_support)
    loadinterposer_fixture(${name})
endfunction()

# Links the interposer into an executable as a needed library, by name (it
# has no soname, so linked by path the path would become the needed entry),
# with the build tree's run path to it. AFTER_LIBC puts libc first instead,
# the deployment fault. Kept even when the program calls no dlopen of its own
# (only its libraries do), which the toolchain's --as-needed would drop.
function(loadinterposer_link_by_name target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "AFTER_LIBC" "" "")
    set(first "")
    if(arg_AFTER_LIBC)
        set(first -lc)
    endif()
    add_dependencies(${target} loadinterposer)
    target_link_directories(${target} PRIVATE "$<TARGET_FILE_DIR:loadinterposer>")
    target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed ${first} -lloadinterposer -Wl,--pop-state)
    set_target_properties(${target} PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:loadinterposer>")
endfunction()

# A host program, built twice: NAME, which the tests run with the interposer
# preloaded (or not at all), and NAME_linked, linked with it as a needed
# library ahead of libc.
function(loadinterposer_host name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
    foreach(variant ${name} ${name}_linked)
        add_executable(${variant} ${arg_SOURCES})
        loadinterposer_short_output_name(${variant})
        # The hosts export symbols of their own that clash with the fixtures'.
        set_target_properties(${variant} PROPERTIES ENABLE_EXPORTS ON)
        target_link_libraries(${variant} PRIVATE loadinterposer_test_support)
    endforeach()
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} ${CMAKE_DL_LIBS})
    loadinterposer_link_by_name(${name}_linked)
    target_link_libraries(${name}_linked PRIVATE ${arg_LIBRARIES} ${CMAKE_DL_LIBS})
    loadinterposer_fixture(${name} ${name}_linked)
    # Builds against other releases have only the loader scenarios' hosts.
    get_filename_component(scenario "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    loadinterposer_short_name(short ${name})
    if(scenario IN_LIST LOADINTERPOSER_LOADER_SCENARIOS)
        set_property(GLOBAL APPEND PROPERTY loadinterposer_linked_hosts "{${short}_linked, true}")
    else()
        set_property(GLOBAL APPEND PROPERTY loadinterposer_linked_hosts "{${short}_linked, false}")
    endif()
endfunction()
