# Writes the shipped "UpdateServerConfig.ini": the template beside this file, with the
# publisher's key in a [Trust] section when one is given, so that a publisher's build ships
# updaters that take only the manifests it signed. Used by the build (packaging/install.cmake)
# and on its own:
#   cmake -DTEMPLATE=<template> -DOUTPUT=<file> [-DLUMO_PUBLISHER_KEY=<base64>] -P write_server_config.cmake
function(lumo_write_server_config template output key)
  file(READ "${template}" text)
  if(NOT key STREQUAL "")
    # An Ed25519 public key: 32 bytes, 44 characters of base64 with no stray bits. Anything
    # else would ship updaters that refuse every manifest.
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "LUMO_PUBLISHER_KEY is not a publisher key (the base64 text after "
                          "\"PublicKey=\" that \"lumo-make-manifest keygen\" prints): ${key}")
    endif()
    string(APPEND text "\n[Trust]\nPublicKey=${key}\n")
  endif()
  # Written only when it changes, so an unchanged build stays unchanged.
  file(CONFIGURE OUTPUT "${output}" CONTENT "${text}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED LUMO_PUBLISHER_KEY)
    set(LUMO_PUBLISHER_KEY "")
  endif()
  lumo_write_server_config("${TEMPLATE}" "${OUTPUT}" "${LUMO_PUBLISHER_KEY}")
endif()
