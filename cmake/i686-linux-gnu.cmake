# Cross build for 32-bit x86 Linux with Debian's g++-i686-linux-gnu, whose
# baseline is the i686 without SSE2 that Debian's i386 packages target; the
# tests run directly on the x86_64 kernel:
#   cmake --workflow --preset linux-i686
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Headers, libraries and packages of the target only, never the host's;
# programs (the build tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked, so the host needs no i386 libraries at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
