# Cross build for IBM Z Linux (s390x, big-endian) with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-s390x (Debian's qemu-user):
#   cmake --workflow --preset linux-s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TOPIC_BUILDER_LINUX_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
