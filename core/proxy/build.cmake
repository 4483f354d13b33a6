# The upstream client trusts only the public Web PKI roots of Debian's
# ca-certificates package (the Mozilla set), packaged into the binary at build
# time; the system's trust store is never consulted.
file(GLOB VANTORA_MOZILLA_ROOTS CONFIGURE_DEPENDS /usr/share/ca-certificates/mozilla/*.crt)
if(NOT VANTORA_MOZILLA_ROOTS)
  message(FATAL_ERROR "no root certificates in /usr/share/ca-certificates/mozilla (install ca-certificates)")
endif()
set(VANTORA_ROOTS_PEM ${CMAKE_CURRENT_BINARY_DIR}/proxy/mozilla-roots.pem)
add_custom_command(
  OUTPUT ${VANTORA_ROOTS_PEM}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${VANTORA_ROOTS_PEM} "-DFILES=${VANTORA_MOZILLA_ROOTS}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/proxy/concat_roots.cmake
  DEPENDS ${VANTORA_MOZILLA_ROOTS} ${CMAKE_CURRENT_SOURCE_DIR}/proxy/concat_roots.cmake
  COMMENT "Bundling the Mozilla root certificates"
  VERBATIM)
vantora_embed(vantora_proxy root_certificates ${CMAKE_CURRENT_BINARY_DIR}/proxy/root_certificates.cpp
              FILES ${VANTORA_ROOTS_PEM})

# GCC 12 at -O2 reports a false mismatched-new-delete on Asio's recycling frame
# allocator inside the coroutine that starts a server (operator new and delete
# are the frame's own pair); seen only in this file.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/proxy/server.cpp
                              PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()

# The WebSocket frame reader inflates permessage-deflate messages for the record.
find_package(ZLIB REQUIRED)
target_link_libraries(vantora_proxy PUBLIC ZLIB::ZLIB)
