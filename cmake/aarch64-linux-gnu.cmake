# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-aarch64 (Debian's qemu-user):
#   cmake --workflow --preset linux-arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOPIC_BUILDER_LINUX_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
