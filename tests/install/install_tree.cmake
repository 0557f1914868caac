# SPDX-License-Identifier: MIT
# Installs one configuration of the build into a fresh prefix.
#   cmake -DBUILD_DIR= -DCONFIG= -DPREFIX= -P install_tree.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${PREFIX}"
    COMMAND_ERROR_IS_FATAL ANY)
