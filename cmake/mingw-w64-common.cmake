# What both mingw-w64 toolchain files share; they set
# TOPIC_BUILDER_MINGW_TRIPLE first. Read again for every try_compile.

# The posix thread model, for std::thread and std::mutex (winpthread).
set(CMAKE_C_COMPILER ${TOPIC_BUILDER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOPIC_BUILDER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOPIC_BUILDER_MINGW_TRIPLE}-windres)

# Headers, libraries and packages of the target only, never the host's;
# programs (the build tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TOPIC_BUILDER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in, so an .exe needs no DLL of the compiler's
# (libgcc, libstdc++, libwinpthread): it runs as it is copied.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine, through cmake/wine-run.sh: Wine's own
# messages off (WINEDEBUG=-all), the caller's WINEPREFIX or, with none set,
# a prefix of the build tree's own, never ~/.wine. Debian's wine runs 32-bit
# and 64-bit programs alike.
set(CMAKE_CROSSCOMPILING_EMULATOR
  /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
