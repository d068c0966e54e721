# The installed program folder: the three programs side by side with adb/ (a link to the
# system's adb) and "UpdateServerConfig.ini", as they expect their neighbours. The updaters
# write their manifests and the "Update", "OTAUpdate" and "Backup" folders into this folder,
# so it must be writable by whoever runs them: by default Lumo installs per user, under
# ~/.local. A shared install (for example under /opt) stays owned by its administrator, who
# alone runs the updaters there: a program folder several users can write to would let any
# of them replace what the others run.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix" FORCE)
endif()
set(LUMO_PROGRAM_DIR "lib/lumo" CACHE STRING "The program folder, below the install prefix")

# A test build's programs carry the hooks that let tests and the demo drive them unattended:
# such an install is said to be one, loudly, every time.
if(LUMO_TEST_HOOKS)
  install(CODE "message(WARNING \"This is a test build (LUMO_TEST_HOOKS=ON): its programs carry the test and demo hooks and are not for use. Install a release build: cmake --preset release && cmake --build --preset release && cmake --install build/release\")")
endif()
install(TARGETS Lumo_Client Lumo_UpdateClient Lumo_OTAUpdateClient lumoctl DESTINATION ${LUMO_PROGRAM_DIR})
# A publisher builds its key into what it ships: -DLUMO_PUBLISHER_KEY=<the base64 key that
# "lumo-make-manifest keygen" prints> puts it into the [Trust] section of the configuration
# beside the programs (the build's bin/ and every install and archive).
set(LUMO_PUBLISHER_KEY "" CACHE STRING "Base64 public key whose signed manifests the shipped updaters take")
include(${CMAKE_CURRENT_LIST_DIR}/write_server_config.cmake)
lumo_write_server_config(${CMAKE_CURRENT_LIST_DIR}/UpdateServerConfig.ini
                         ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/UpdateServerConfig.ini "${LUMO_PUBLISHER_KEY}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/UpdateServerConfig.ini)
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/UpdateServerConfig.ini DESTINATION ${LUMO_PROGRAM_DIR})
install(CODE "
  set(program_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${LUMO_PROGRAM_DIR}\")
  file(MAKE_DIRECTORY \"\${program_dir}/adb\")
  find_program(system_adb adb)
  if(system_adb)
    file(CREATE_LINK \"\${system_adb}\" \"\${program_dir}/adb/adb\" SYMBOLIC)
    # Links made here are installed files too: an uninstall by the manifest removes them.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${LUMO_PROGRAM_DIR}/adb/adb\")
  else()
    message(WARNING \"adb not found: install it (Debian: apt install adb) and link it as \${program_dir}/adb/adb\")
  endif()
")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lumo.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/51-lumo-headset.rules DESTINATION share/lumo/udev)
# "lumo" and "lumoctl" in the prefix's bin/ (on the PATH of a per-user install, ~/.local/bin):
# relative links to the programs, so they hold wherever the folder is unpacked, and the programs
# still find their neighbours through the links' targets. The desktop entry starts the client
# by the absolute path of its link, written at install time, so it works for a prefix outside
# the PATH too.
install(CODE "
  set(bin_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin_dir}\")
  file(CREATE_LINK \"../${LUMO_PROGRAM_DIR}/Lumo_Client\" \"\${bin_dir}/lumo\" SYMBOLIC)
  file(CREATE_LINK \"../${LUMO_PROGRAM_DIR}/lumoctl\" \"\${bin_dir}/lumoctl\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES
       \"\${CMAKE_INSTALL_PREFIX}/bin/lumo\" \"\${CMAKE_INSTALL_PREFIX}/bin/lumoctl\")
  file(READ \"${CMAKE_CURRENT_LIST_DIR}/lumo.desktop\" entry)
  string(REPLACE \"Exec=lumo\" \"Exec=\${CMAKE_INSTALL_PREFIX}/bin/lumo\" entry \"\${entry}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/lumo.desktop\" \"\${entry}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/share/applications/lumo.desktop\")
")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/lumo.desktop)
# Found by bash-completion on demand, under the prefix's share/ (per user: ~/.local/share).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lumoctl.bash DESTINATION share/bash-completion/completions RENAME lumoctl)

# Manual pages, written by help2man from what the built programs print for --help and
# --version, so that a page cannot say other than its program: a program rebuilt gets its page
# written anew. What the help does not tell (exit status, where to read more) comes from
# man/<program>.h2m. Under the prefix's share/man, where man finds them from bin/ on the PATH.
find_program(LUMO_HELP2MAN help2man REQUIRED)
set(lumo_man_pages)
foreach(page IN ITEMS
    "lumoctl|read and change the settings of Lumo headsets"
    "lumo-make-manifest|write and sign the update manifests of Lumo's updaters"
    "lumo-headset-sim|a simulated Lumo headset control service")
  string(REPLACE "|" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 summary)
  set(include_file ${CMAKE_CURRENT_LIST_DIR}/man/${program}.h2m)
  set(output ${CMAKE_BINARY_DIR}/man/${program}.1)
  # Its own locale, so that the page's header and date read the same on every machine.
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
            ${LUMO_HELP2MAN} --no-info --name=${summary} --include=${include_file}
            --output=${output} $<TARGET_FILE:${program}>
    DEPENDS ${program} ${include_file}
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  list(APPEND lumo_man_pages ${output})
endforeach()
add_custom_target(lumo_man_pages ALL DEPENDS ${lumo_man_pages})
install(FILES ${lumo_man_pages} DESTINATION share/man/man1)

set(CPACK_PACKAGE_NAME "lumo")
set(CPACK_PACKAGE_VENDOR "Lumo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the Lumo headset")
set(CPACK_GENERATOR "TGZ")
set(CPACK_PACKAGE_FILE_NAME "lumo-${PROJECT_VERSION}-linux")
include(CPack)
# The shape of lumoctl's JSON lines, for scripts that check what they read.
install(FILES ${PROJECT_SOURCE_DIR}/docs/lumoctl.schema.json DESTINATION share/doc/lumo)
