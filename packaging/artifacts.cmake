# The release artifacts, built by `cmake --workflow --preset package`: each
# package-* preset of CMakePresets.json builds a statically linked, stripped
# topic_builder for its target with the tests off, then packaging/assemble.sh
# makes the archives, the Debian packages and their SHA256SUMS in
# build/package.

set(TOPIC_BUILDER_PACKAGE_TARGETS linux-x86_64 linux-aarch64 windows-x64 windows-x86)
set(TOPIC_BUILDER_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/build/package)

# What the assembly and the four builds call, each with the Debian package
# that brings it.
foreach(pair
    dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev tar:tar gzip:gzip zip:zip sha256sum:coreutils
    git:git aarch64-linux-gnu-g++:g++-aarch64-linux-gnu
    x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
    i686-w64-mingw32-g++-posix:g++-mingw-w64-i686-posix)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 program)
  list(GET pair 1 package)
  find_program(TOPIC_BUILDER_FOUND_${program} ${program})
  if(NOT TOPIC_BUILDER_FOUND_${program})
    message(FATAL_ERROR "The release artifacts need ${program}: install the Debian package "
      "${package}")
  endif()
endforeach()

# Each build runs as a make of its own: MAKEFLAGS would hand it this make's
# job server, and its -j from the preset would then be overridden, with a
# warning.
set(builds)
foreach(target IN LISTS TOPIC_BUILDER_PACKAGE_TARGETS)
  add_custom_target(package_${target}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
      ${CMAKE_COMMAND} --preset package-${target} --log-level=WARNING
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
      ${CMAKE_COMMAND} --build --preset package-${target}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building topic_builder for ${target}"
    VERBATIM)
  list(APPEND builds package_${target})
endforeach()

add_custom_target(artifacts
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/assemble.sh ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
    ${PROJECT_BINARY_DIR}/topic_builder.1 ${PROJECT_SOURCE_DIR}/build ${TOPIC_BUILDER_PACKAGE_DIR}
  COMMENT "Assembling the release artifacts in ${TOPIC_BUILDER_PACKAGE_DIR}"
  VERBATIM)
add_dependencies(artifacts ${builds})
