# Makes the .deb and .tar.gz of one configuration into a fresh directory.
#   cmake -DCPACK= -DBUILD_DIR= -DCONFIG= -DOUT= -P make_packages.cmake
file(REMOVE_RECURSE "${OUT}")
execute_process(
    COMMAND "${CPACK}" -G "DEB;TGZ" -C "${CONFIG}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${OUT}"
    COMMAND_ERROR_IS_FATAL ANY)
