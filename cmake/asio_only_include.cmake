# For a cross toolchain file: Asio is header-only and the same for every
# target, but it lives in the host's /usr/include beside the host's C library
# headers, which must never reach a cross compiler. The cross build gets a
# directory that holds Asio alone, as ASIO_INCLUDE_DIR.
if(NOT ASIO_INCLUDE_DIR AND EXISTS /usr/include/asio.hpp)
  set(_asioOnly "${CMAKE_BINARY_DIR}/asio-include")
  file(MAKE_DIRECTORY "${_asioOnly}")
  file(CREATE_LINK /usr/include/asio.hpp "${_asioOnly}/asio.hpp" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio "${_asioOnly}/asio" SYMBOLIC)
  set(ASIO_INCLUDE_DIR "${_asioOnly}" CACHE PATH "Asio's headers, without the host's C library")
endif()
