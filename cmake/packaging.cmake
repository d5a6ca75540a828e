# Installation and the Debian package: `cmake --install` puts the binary, the
# systemd unit, the man page, the copyright file, the changelog and lintian's
# overrides in place;
# `cpack` (DEB) packs the same files with the package's prefix /usr, computes
# the package's dependencies from the binary's shared libraries, and adds the
# maintainer scripts that enable and start the unit.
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

# The package's documentation, where Debian's policy wants it: the licence in
# the machine-readable copyright format, made from LICENSE so that the two
# cannot differ, and the package's changelog, compressed like the man page.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE homepage_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
if(NOT homepage_license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE does not start with its title and one copyright line")
endif()
set(HOMEPAGE_COPYRIGHT "${CMAKE_MATCH_1}")
# In the copyright format a licence's text is indented by one space and an
# empty line is written " .".
string(REPLACE "\n\n" "\n.\n" HOMEPAGE_LICENSE_TERMS "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " HOMEPAGE_LICENSE_TERMS " ${HOMEPAGE_LICENSE_TERMS}")
set(HOMEPAGE_COPYRIGHT_FILE ${CMAKE_CURRENT_BINARY_DIR}/copyright)
configure_file(packaging/copyright.in ${HOMEPAGE_COPYRIGHT_FILE} @ONLY)

# The changelog's newest entry names the version that is packed.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog homepage_changelog_head LIMIT_COUNT 1)
if(NOT homepage_changelog_head MATCHES "^homepage \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's newest entry is not for version ${PROJECT_VERSION}: ${homepage_changelog_head}")
endif()
set(HOMEPAGE_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${HOMEPAGE_CHANGELOG}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${HOMEPAGE_CHANGELOG}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${HOMEPAGE_CHANGELOG})
install(FILES ${HOMEPAGE_COPYRIGHT_FILE} ${HOMEPAGE_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# lintian's verdict on the binary's fortified calls, answered where lintian
# looks for it (packaging/lintian-overrides says why).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME homepage)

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
# The extended description as Debian shows it: lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [[
A small HTTP/1.0 and HTTP/1.1 server that answers every request on a
canonical path with the plain-text greeting Welcome homepage and writes one
line on its standard output for each. A hardened systemd unit, enabled and
started on installation, runs it as a dynamic unprivileged user.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HOMEPAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The maintainer scripts that Debian's helpers would write for a service:
# enable and start the unit on installation, stop it on removal, forget its
# enablement on purge; each does nothing of systemd's where it is not running.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The same sources pack to the same bytes: every file and archive member
# carries the time of the last commit (cmake/package_time.cmake), and CPack
# writes the members in sorted order.
set(CPACK_HOMEPAGE_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_time.cmake)
include(CPack)
