# Cross build for 32-bit x86 Linux with Debian's g++-i686-linux-gnu, whose
# baseline is the i686 without SSE2 that Debian's i386 packages target; the
# tests run directly on the x86_64 kernel:
#   cmake --workflow --preset linux-i686
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOPIC_BUILDER_LINUX_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
