# Installation and the Debian package: `cmake --install` puts the binary, the
# systemd unit and the man page in place; `cpack` (DEB) packs the same files
# with the package's prefix /usr and computes the package's dependencies from
# the binary's shared libraries.
include(GNUInstallDirs)

install(TARGETS homepage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT UNIX OR APPLE)
  return()
endif()

# The man page ships compressed, as Debian's policy asks; -n keeps the name
# and time stamp out of the archive so the same source packs to the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(HOMEPAGE_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/homepage.1.gz)
add_custom_command(
  OUTPUT ${HOMEPAGE_MAN_PAGE}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/homepage.1 > ${HOMEPAGE_MAN_PAGE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/homepage.1
  COMMENT "Compressing the man page homepage(1)"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${HOMEPAGE_MAN_PAGE})
install(FILES ${HOMEPAGE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian 12 keeps the units of its packages in /lib/systemd/system, so an
# install into /usr (the package's prefix) puts the unit there as it is; any
# other prefix keeps it under the prefix, where systemd also looks
# (/usr/local/lib/systemd/system), with ExecStart pointing into the prefix.
# Both are decided when installing, since CPack installs with a prefix of its
# own, not the one configured here.
set(homepage_unit_code [[
  file(READ "@HOMEPAGE_UNIT_FILE@" homepage_unit)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(homepage_unit_dir "/lib/systemd/system")
  else()
    set(homepage_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    string(REPLACE "ExecStart=/usr/bin/homepage"
           "ExecStart=${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/homepage"
           homepage_unit "${homepage_unit}")
  endif()
  file(WRITE "@CMAKE_CURRENT_BINARY_DIR@/unit/homepage.service" "${homepage_unit}")
  # file(INSTALL) puts $DESTDIR in front by itself, as CPack needs.
  file(INSTALL "@CMAKE_CURRENT_BINARY_DIR@/unit/homepage.service"
       DESTINATION "${homepage_unit_dir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
set(HOMEPAGE_UNIT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/homepage.service)
string(CONFIGURE "${homepage_unit_code}" homepage_unit_code @ONLY)
install(CODE "${homepage_unit_code}")

set(HOMEPAGE_MAINTAINER "homepage developers <homepage@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME homepage)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "greeting web service on TCP port 10000")
set(CPACK_PACKAGE_DESCRIPTION "A small HTTP/1.0 and HTTP/1.1 server that answers every \
request on a canonical path with the plain-text greeting Welcome homepage and \
writes one line on its standard output for each. A hardened systemd unit runs \
it as a dynamic unprivileged user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HOMEPAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
