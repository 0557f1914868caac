# SPDX-License-Identifier: MIT
# Fails if the included project wrote its generated files, its compatibility
# roots or its fetched release into the including project's top binary
# directory instead of its own.
#   cmake -DTOP=<the parent's binary dir> -P own_tree.cmake
foreach(entry tests compat oldest-glibc)
    if(EXISTS "${TOP}/${entry}")
        message(FATAL_ERROR "${TOP}/${entry} is the included project's, written outside its own tree")
    endif()
endforeach()
message("nothing of the included project in ${TOP}")
