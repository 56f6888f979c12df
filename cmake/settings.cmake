# Build-time settings. Each is a cache variable; the generated header carries them into the code and
# the web UI copy in the build tree carries the client marker.
set(LUMETA_VERSION "1.0.0" CACHE STRING "build version")
set(LUMETA_CONFIG_AES_KEY "" CACHE STRING "remote configuration decryption key (base64url)")
set(LUMETA_CONFIG_SIGNING_KEY "" CACHE STRING "remote configuration signing public key (base64url)")
set(LUMETA_CONFIG_SOURCES "https://config-a.lumeta.invalid/ConFigOss4.json;https://config-b.lumeta.invalid/ConFigOss4.json"
    CACHE STRING "remote configuration download sources, ;-separated")
set(LUMETA_EMERGENCY_CONFIG "" CACHE FILEPATH "emergency configuration document embedded into the executable")
set(LUMETA_PAYLOAD_MARKER "LUMCFG" CACHE STRING "six ASCII letters")
set(LUMETA_PROTOCOL_LABEL "lumeta-subscription-v2" CACHE STRING "22 ASCII characters shared with the gateway")
set(LUMETA_CLIENT_MARKER "L" CACHE STRING "one character sent by the UI in X-Lumeta-Client")
set(LUMETA_PLATFORM_ROOT "/" CACHE PATH "prefix of every fixed router path")

string(LENGTH "${LUMETA_PAYLOAD_MARKER}" _len)
if(NOT _len EQUAL 6 OR NOT LUMETA_PAYLOAD_MARKER MATCHES "^[A-Za-z]+$")
  message(FATAL_ERROR "LUMETA_PAYLOAD_MARKER must be six ASCII letters")
endif()
string(LENGTH "${LUMETA_PROTOCOL_LABEL}" _len)
if(NOT _len EQUAL 22)
  message(FATAL_ERROR "LUMETA_PROTOCOL_LABEL must be 22 ASCII characters")
endif()
string(LENGTH "${LUMETA_CLIENT_MARKER}" _len)
if(NOT _len EQUAL 1 OR LUMETA_CLIENT_MARKER MATCHES "[\"'\\\\<>&]")
  message(FATAL_ERROR "LUMETA_CLIENT_MARKER must be one plain ASCII character")
endif()

# The configuration sources as a C++ initializer list.
set(LUMETA_CONFIG_SOURCES_INIT "")
foreach(_src IN LISTS LUMETA_CONFIG_SOURCES)
  string(APPEND LUMETA_CONFIG_SOURCES_INIT "\"${_src}\", ")
endforeach()

set(LUMETA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in ${LUMETA_GENERATED_DIR}/lumeta/settings.h @ONLY)

# The emergency configuration document, embedded as bytes (empty when none is set).
set(_emergency_bytes "")
if(LUMETA_EMERGENCY_CONFIG)
  if(NOT EXISTS "${LUMETA_EMERGENCY_CONFIG}")
    message(FATAL_ERROR "LUMETA_EMERGENCY_CONFIG names a missing file: ${LUMETA_EMERGENCY_CONFIG}")
  endif()
  file(READ "${LUMETA_EMERGENCY_CONFIG}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _emergency_bytes "${_hex}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LUMETA_EMERGENCY_CONFIG}")
endif()
file(WRITE ${LUMETA_GENERATED_DIR}/lumeta/emergency_config.inc.tmp "${_emergency_bytes}")
configure_file(${LUMETA_GENERATED_DIR}/lumeta/emergency_config.inc.tmp ${LUMETA_GENERATED_DIR}/lumeta/emergency_config.inc COPYONLY)

# The web UI copy in the build tree, with the client marker filled in.
set(LUMETA_WEB_OUT ${CMAKE_BINARY_DIR}/web)
file(GLOB _web_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/web ${CMAKE_SOURCE_DIR}/web/*)
foreach(_f IN LISTS _web_files)
  if(_f MATCHES "\\.(html|js|css)$")
    configure_file(${CMAKE_SOURCE_DIR}/web/${_f} ${LUMETA_WEB_OUT}/${_f} @ONLY)
  else()
    configure_file(${CMAKE_SOURCE_DIR}/web/${_f} ${LUMETA_WEB_OUT}/${_f} COPYONLY)
  endif()
endforeach()
add_custom_target(lumeta_web)
