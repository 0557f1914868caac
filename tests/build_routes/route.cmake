# SPDX-License-Identifier: MIT
# Runs one build route's command and holds its output to what the route must
# show. A route that must fail (a configure that refuses) fails the test when
# it succeeds, and the other way round; a line of the output decides nothing
# on its own.
# Short options in the command are taken by cmake itself (-L is), so the
# command spells them long. FRESH names the route's tree, removed first so that every run takes the
# route from the start.
#   cmake -DEXPECT=success|failure -DMATCH=<regex;...> [-DREJECT=<regex;...>]
#         [-DFRESH=<dir>] -P route.cmake -- COMMAND [ARGS...]
if(NOT EXPECT MATCHES "^(success|failure)$")
    message(FATAL_ERROR "route.cmake: EXPECT must be success or failure, not '${EXPECT}'")
endif()
set(command "")
set(after_dashes OFF)
foreach(i RANGE 1 ${CMAKE_ARGC})
    if(i EQUAL CMAKE_ARGC)
        break()
    endif()
    if(after_dashes)
        # An argument's own semicolons stay in it.
        string(REPLACE ";" "\\;" argument "${CMAKE_ARGV${i}}")
        list(APPEND command "${argument}")
    elseif(CMAKE_ARGV${i} STREQUAL "--")
        set(after_dashes ON)
    endif()
endforeach()
if(NOT command)
    message(FATAL_ERROR "route.cmake: no command after --")
endif()

if(FRESH)
    file(REMOVE_RECURSE "${FRESH}")
endif()
execute_process(COMMAND ${command} OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
# The whole log, so that a failure shows what the route did.
message("${output}")
set(faults "")
if(EXPECT STREQUAL "success" AND NOT result EQUAL 0)
    list(APPEND faults "the route failed (${result}) where it must succeed")
elseif(EXPECT STREQUAL "failure" AND result EQUAL 0)
    list(APPEND faults "the route succeeded where it must fail")
endif()
foreach(regex IN LISTS MATCH)
    if(NOT output MATCHES "${regex}")
        list(APPEND faults "the output does not show '${regex}'")
    endif()
endforeach()
foreach(regex IN LISTS REJECT)
    if(output MATCHES "${regex}")
        list(APPEND faults "the output shows '${regex}': '${CMAKE_MATCH_0}'")
    endif()
endforeach()
if(faults)
    list(JOIN faults "\n  " faults)
    message(FATAL_ERROR "Route: ${faults}")
endif()
