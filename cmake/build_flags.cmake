# The flags of an optimised build on Linux: hardened as Debian hardens its
# own packages, and reproducible, so that the same sources give the same
# binary in any directory.
#
# Hardening takes what `dpkg-buildflags` gives for a hardened build
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all): _FORTIFY_SOURCE's checked string
# and memory calls (at level 3 where the compiler has it), the stack protector, format checks, and a relocation
# table made read-only and bound before main (relro, bind-now). The compiler
# makes position-independent executables by default, so that flag is not
# among them; a static executable is not position independent and keeps
# relro and bind-now for its own table. CMake's build type keeps its say
# over optimisation and debug information: -g and -O are dropped from what
# dpkg gives, and so is its -ffile-prefix-map, which names the directory
# dpkg-buildflags ran in; the maps below name the source and build trees.
#
# Only optimised configurations get these flags: _FORTIFY_SOURCE needs the
# optimiser, and the sanitizer and fuzzing builds (Debug) bring checks of
# their own. Windows builds get none of them: the cross compiler's stack
# protector and fortified calls need a runtime library beside the executable.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

set(homepage_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

# No build path in the binary: whatever names a file of the source or build
# tree (assertions, debug information) names it relative to that tree. The
# build tree may lie inside the source tree; the map given last wins, so it
# comes second.
target_compile_options(project_options INTERFACE
  "$<${homepage_optimised}:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
  "$<${homepage_optimised}:-ffile-prefix-map=${CMAKE_BINARY_DIR}=.>")

set(homepage_harden_default ON)
if(WIN32 OR APPLE OR HOMEPAGE_SANITIZE OR HOMEPAGE_FUZZ)
  set(homepage_harden_default OFF)
endif()
option(HOMEPAGE_HARDEN "Build optimised configurations with the flags dpkg-buildflags gives for a hardened build" ${homepage_harden_default})
if(NOT HOMEPAGE_HARDEN)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (Debian package dpkg-dev; scripts/setup installs it) gives "
                      "the hardening flags; install it, or configure with -DHOMEPAGE_HARDEN=OFF")
endif()
# A cross build asks for the flags of the system it builds for.
set(homepage_buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    list(APPEND homepage_buildflags_env DEB_HOST_ARCH=arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    list(APPEND homepage_buildflags_env DEB_HOST_ARCH=amd64)
  endif()
endif()

foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${homepage_buildflags_env} ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE homepage_flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE homepage_status)
  if(NOT homepage_status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${homepage_status})")
  endif()
  separate_arguments(homepage_flags UNIX_COMMAND "${homepage_flags}")
  list(FILTER homepage_flags EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
  set(HOMEPAGE_HARDENING_${kind} ${homepage_flags})
endforeach()
# _FORTIFY_SOURCE=2 checks a call only where the compiler knows its buffer's
# size as a constant; this program's buffers are blocks sized when they are
# made, which only level 3 (GCC 12, glibc 2.33) follows, so at level 2 no
# call of ours would be checked at all. Where the compiler has level 3, it
# replaces dpkg's level.
if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12) OR
   (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12))
  list(TRANSFORM HOMEPAGE_HARDENING_CPPFLAGS REPLACE "^-D_FORTIFY_SOURCE=[0-9]$" "-D_FORTIFY_SOURCE=3")
endif()
message(STATUS "Hardening flags of optimised builds: ${HOMEPAGE_HARDENING_CPPFLAGS} "
               "${HOMEPAGE_HARDENING_CXXFLAGS}; linking: ${HOMEPAGE_HARDENING_LDFLAGS}")

foreach(flag IN LISTS HOMEPAGE_HARDENING_CPPFLAGS HOMEPAGE_HARDENING_CXXFLAGS)
  target_compile_options(project_options INTERFACE "$<${homepage_optimised}:${flag}>")
endforeach()
foreach(flag IN LISTS HOMEPAGE_HARDENING_LDFLAGS)
  target_link_options(project_options INTERFACE "$<${homepage_optimised}:${flag}>")
endforeach()
