# Read by cpack as it packs (CPACK_PROJECT_CONFIG_FILE): the one time that the
# package's files and its archive members carry, so that the same sources
# pack to the same bytes. CPack takes it from SOURCE_DATE_EPOCH; when that is
# not set already, it is the time of the sources' last commit, or, outside a
# git checkout, the date of the changelog's newest entry.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()

find_program(HOMEPAGE_GIT git)
if(HOMEPAGE_GIT)
  execute_process(
    COMMAND ${HOMEPAGE_GIT} -C ${CPACK_HOMEPAGE_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE homepage_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE homepage_status)
  if(homepage_status EQUAL 0 AND homepage_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${homepage_epoch})
    return()
  endif()
endif()

find_program(HOMEPAGE_PARSECHANGELOG dpkg-parsechangelog)
if(HOMEPAGE_PARSECHANGELOG)
  execute_process(
    COMMAND ${HOMEPAGE_PARSECHANGELOG} -l ${CPACK_HOMEPAGE_SOURCE_DIR}/packaging/changelog -S Timestamp
    OUTPUT_VARIABLE homepage_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE homepage_status)
  if(homepage_status EQUAL 0 AND homepage_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${homepage_epoch})
    return()
  endif()
endif()
message(WARNING "No commit time and no changelog date: the package's files carry the time of packing")
