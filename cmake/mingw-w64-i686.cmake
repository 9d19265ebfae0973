# Cross build for 32-bit Windows with Debian's mingw-w64 (the packages
# g++-mingw-w64-i686-posix, wine and wine32:i386); tests run under Wine:
#   cmake --workflow --preset windows-x86
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TOPIC_BUILDER_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# 4 GiB of address space on 64-bit Windows, not 2: selection holds the
# signature file in memory.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
