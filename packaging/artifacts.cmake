# The release files, built by `cmake --workflow --preset package` into the
# build folder's release/: each package-* preset of CMakePresets.json builds
# a statically linked, stripped topic_builder for its target with the tests
# off, in a folder of this build named for the target, then
# packaging/assemble.sh makes the source tarball, the archives, the Debian
# packages and their SHA256SUMS.

set(TOPIC_BUILDER_PACKAGE_TARGETS linux-x86_64 linux-aarch64 windows-x64 windows-x86)
set(TOPIC_BUILDER_PACKAGE_DIR ${PROJECT_BINARY_DIR}/release)

if("${TOPIC_BUILDER_RELEASE_EPOCH}" STREQUAL "")
  message(FATAL_ERROR "The release files store the release date as every time they hold: "
    "set SOURCE_DATE_EPOCH")
endif()

# The source tarball is made from the commit, by git; a tree that is not a
# checkout (a source tarball unpacked) makes the other files.
set(programs
  dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev tar:tar gzip:gzip zip:zip sha256sum:coreutils
  aarch64-linux-gnu-g++:g++-aarch64-linux-gnu
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
  i686-w64-mingw32-g++-posix:g++-mingw-w64-i686-posix)
set(TOPIC_BUILDER_SOURCE_TARBALL ON)
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/.git)
  set(TOPIC_BUILDER_SOURCE_TARBALL OFF)
  message(STATUS "${PROJECT_SOURCE_DIR} is not a git checkout: the release files are made "
    "without the source tarball, which is made from a commit")
else()
  list(APPEND programs git:git)
endif()

# What the assembly and the four builds call, each with the Debian package
# that brings it.
foreach(pair IN LISTS programs)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 program)
  list(GET pair 1 package)
  find_program(TOPIC_BUILDER_FOUND_${program} ${program})
  if(NOT TOPIC_BUILDER_FOUND_${program})
    message(FATAL_ERROR "The release files need ${program}: install the Debian package "
      "${package}")
  endif()
endforeach()

# Each build runs as a make of its own, with the 4 jobs of the presets'
# builds: MAKEFLAGS would hand it this make's job server, and its -j would
# then be overridden, with a warning.
set(builds)
foreach(target IN LISTS TOPIC_BUILDER_PACKAGE_TARGETS)
  set(build_dir ${PROJECT_BINARY_DIR}/${target})
  add_custom_target(package_${target}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
      ${CMAKE_COMMAND} --preset package-${target} -B ${build_dir} --log-level=WARNING
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
      ${CMAKE_COMMAND} --build ${build_dir} --target topic_builder --parallel 4
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building topic_builder for ${target}"
    VERBATIM)
  list(APPEND builds package_${target})
endforeach()

add_custom_target(artifacts
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/assemble.sh ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
    ${TOPIC_BUILDER_RELEASE_EPOCH} ${TOPIC_BUILDER_SOURCE_TARBALL}
    ${PROJECT_BINARY_DIR}/topic_builder.1 ${PROJECT_BINARY_DIR} ${TOPIC_BUILDER_PACKAGE_DIR}
  COMMENT "Assembling the release files in ${TOPIC_BUILDER_PACKAGE_DIR}"
  VERBATIM)
add_dependencies(artifacts ${builds})
