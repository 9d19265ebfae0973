# What every build carries of its release: the version, from project() alone,
# and the release date. The man page shows both in its footer, the binary
# holds the line "topic_builder VERSION" for `strings` to find (the command
# line has no option for it), and the Windows executable has its version
# resource.
#
# The release date, in seconds since 1970: the SOURCE_DATE_EPOCH file of a
# source tarball, written when the tarball was made; else the variable
# SOURCE_DATE_EPOCH; else the last commit's date. The release files take
# every time they store from it too (packaging/artifacts.cmake).
if(EXISTS ${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH)
  file(STRINGS ${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH TOPIC_BUILDER_RELEASE_EPOCH LIMIT_COUNT 1)
  set(release_epoch_from "${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH")
elseif(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TOPIC_BUILDER_RELEASE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(release_epoch_from "the variable SOURCE_DATE_EPOCH")
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  find_program(TOPIC_BUILDER_GIT git)
  if(TOPIC_BUILDER_GIT)
    execute_process(COMMAND ${TOPIC_BUILDER_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE TOPIC_BUILDER_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    set(release_epoch_from "the last commit")
  endif()
endif()

if("${TOPIC_BUILDER_RELEASE_EPOCH}" STREQUAL "")
  # A copy of the sources without its history, and nothing said: the man
  # page shows the day it was built.
  string(TIMESTAMP TOPIC_BUILDER_RELEASE_DATE "%Y-%m-%d" UTC)
  message(WARNING "No release date: no SOURCE_DATE_EPOCH file or variable, and no git history "
    "in ${PROJECT_SOURCE_DIR}. The man page shows today's date, ${TOPIC_BUILDER_RELEASE_DATE}; "
    "set SOURCE_DATE_EPOCH to the release's.")
elseif(NOT TOPIC_BUILDER_RELEASE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "The release date from ${release_epoch_from} is "
    "'${TOPIC_BUILDER_RELEASE_EPOCH}', not a number of seconds since 1970")
else()
  # string(TIMESTAMP) formats the time of SOURCE_DATE_EPOCH where it is set,
  # and of now otherwise: it is set to the release date for that call alone.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${TOPIC_BUILDER_RELEASE_EPOCH})
  string(TIMESTAMP TOPIC_BUILDER_RELEASE_DATE "%Y-%m-%d" UTC)
  if(DEFINED saved_epoch)
    set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
endif()

configure_file(${PROJECT_SOURCE_DIR}/man/topic_builder.1 ${PROJECT_BINARY_DIR}/topic_builder.1
  @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.cpp.in ${PROJECT_BINARY_DIR}/version.cpp
  @ONLY)
target_sources(topic_builder PRIVATE ${PROJECT_BINARY_DIR}/version.cpp)
if(WIN32)
  # The version resource, and the manifest that lets the executable take
  # paths past 260 characters.
  enable_language(RC)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE TOPIC_BUILDER_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/topic_builder.rc.in
    ${PROJECT_BINARY_DIR}/topic_builder.rc @ONLY)
  target_sources(topic_builder PRIVATE ${PROJECT_BINARY_DIR}/topic_builder.rc)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/topic_builder.rc APPEND PROPERTY OBJECT_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/topic_builder.manifest)
endif()
