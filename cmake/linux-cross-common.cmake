# What every cross build for Linux shares, for Debian's cross compilers:
# the including file sets CMAKE_SYSTEM_PROCESSOR and
# TOPIC_BUILDER_LINUX_TRIPLE (as in g++-TRIPLE).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOPIC_BUILDER_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOPIC_BUILDER_LINUX_TRIPLE}-g++)

# Headers, libraries and packages of the target only, never the host's;
# programs (the build tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TOPIC_BUILDER_LINUX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked, so the host (or qemu) needs no target libraries at run
# time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
