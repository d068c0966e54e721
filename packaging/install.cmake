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
# What an install is for is known only when it runs: cpack names the package it makes in
# LUMO_PACKAGE_KIND (packaging/cpack_project.cmake: "DEB" or "TGZ"); a plain `cmake --install`
# leaves it empty and installs for this machine.
install(CODE "
  set(program_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${LUMO_PROGRAM_DIR}\")
  file(MAKE_DIRECTORY \"\${program_dir}/adb\")
  if(\"\$ENV{LUMO_PACKAGE_KIND}\" STREQUAL \"\")
    find_program(system_adb adb)
  else()
    # A package cannot carry the path of the adb this machine has: its link leads relatively
    # to adb in the bin/ of its own prefix, which for the Debian package is /usr/bin/adb, where
    # the adb it depends on lies.
    file(RELATIVE_PATH system_adb \"\${CMAKE_INSTALL_PREFIX}/${LUMO_PROGRAM_DIR}/adb\"
         \"\${CMAKE_INSTALL_PREFIX}/bin/adb\")
  endif()
  if(system_adb)
    file(CREATE_LINK \"\${system_adb}\" \"\${program_dir}/adb/adb\" SYMBOLIC)
    # Links made here are installed files too: an uninstall by the manifest removes them.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${LUMO_PROGRAM_DIR}/adb/adb\")
  else()
    message(WARNING \"adb not found: install it (Debian: apt install adb) and link it as \${program_dir}/adb/adb\")
  endif()
")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lumo.svg DESTINATION share/icons/hicolor/scalable/apps)
# An install into /usr (the Debian package's) puts the udev rule where udev reads it; any other
# keeps it below its prefix, for the administrator to copy into /etc/udev/rules.d (the client
# and lumoctl name it in the commands they show).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(rule_dir lib/udev/rules.d)
  else()
    set(rule_dir share/lumo/udev)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${rule_dir}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_LIST_DIR}/51-lumo-headset.rules\")
")
# "lumo" and "lumoctl" in the prefix's bin/ (on the PATH of a per-user install, ~/.local/bin):
# relative links to the programs, so they hold wherever the folder is unpacked, and the programs
# still find their neighbours through the links' targets. The desktop entry starts the client
# by the absolute path of its link, written at install time, so it works for a prefix outside
# the PATH too; an archive, which is unpacked anywhere, starts it by name from the PATH.
install(CODE "
  set(bin_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin_dir}\")
  file(CREATE_LINK \"../${LUMO_PROGRAM_DIR}/Lumo_Client\" \"\${bin_dir}/lumo\" SYMBOLIC)
  file(CREATE_LINK \"../${LUMO_PROGRAM_DIR}/lumoctl\" \"\${bin_dir}/lumoctl\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES
       \"\${CMAKE_INSTALL_PREFIX}/bin/lumo\" \"\${CMAKE_INSTALL_PREFIX}/bin/lumoctl\")
  file(READ \"${CMAKE_CURRENT_LIST_DIR}/lumo.desktop\" entry)
  if(NOT \"\$ENV{LUMO_PACKAGE_KIND}\" STREQUAL \"TGZ\")
    string(REPLACE \"Exec=lumo\" \"Exec=\${CMAKE_INSTALL_PREFIX}/bin/lumo\" entry \"\${entry}\")
  endif()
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
# The client takes no options and prints no help: its page is written by hand.
configure_file(${CMAKE_CURRENT_LIST_DIR}/man/lumo.1.in ${CMAKE_BINARY_DIR}/man/lumo.1 @ONLY)
add_custom_target(lumo_man_pages ALL DEPENDS ${lumo_man_pages})
# Debian keeps manual pages compressed, and its package so; other installs keep them as written.
install(CODE "
  set(man_dir \"\${CMAKE_INSTALL_PREFIX}/share/man/man1\")
  foreach(page IN ITEMS \"${CMAKE_BINARY_DIR}/man/lumo.1\" ${lumo_man_pages})
    if(\"\$ENV{LUMO_PACKAGE_KIND}\" STREQUAL \"DEB\")
      get_filename_component(name \"\${page}\" NAME)
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${man_dir}\")
      execute_process(COMMAND gzip -9n -c \"\${page}\" OUTPUT_FILE \"\$ENV{DESTDIR}\${man_dir}/\${name}.gz\"
                      COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD \"\$ENV{DESTDIR}\${man_dir}/\${name}.gz\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${man_dir}/\${name}.gz\")
    else()
      file(INSTALL DESTINATION \"\${man_dir}\" TYPE FILE FILES \"\${page}\")
    endif()
  endforeach()
")

# What software centres show of Lumo (AppStream). A publisher names where the pictures of
# docs/screenshots and the home page are to be found; the defaults are placeholders.
set(LUMO_PACKAGE_HOMEPAGE "" CACHE STRING "Lumo's home page, for the Debian package and software centres (none when empty)")
set(LUMO_SCREENSHOT_URL "https://lumo.invalid/screenshots" CACHE STRING "The address under which the pictures of docs/screenshots are published")
set(lumo_metainfo ${CMAKE_CURRENT_LIST_DIR}/io.github.lumo.Lumo.metainfo.xml.in)
file(READ ${lumo_metainfo} metainfo)
# Every version released has its entry, with its date, which the Debian changelog takes too.
if(NOT metainfo MATCHES "<release version=\"([^\"]+)\" date=\"([0-9-]+)\"")
  message(FATAL_ERROR "${lumo_metainfo} has no <release version=... date=...>")
endif()
set(lumo_release_version ${CMAKE_MATCH_1})
if(NOT lumo_release_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "Lumo ${PROJECT_VERSION} has no release in ${lumo_metainfo}: add its <release> first in <releases>")
endif()
set(LUMO_METAINFO_URLS "")
if(LUMO_PACKAGE_HOMEPAGE)
  set(LUMO_METAINFO_URLS "  <url type=\"homepage\">${LUMO_PACKAGE_HOMEPAGE}</url>\n")
endif()
configure_file(${lumo_metainfo} ${CMAKE_BINARY_DIR}/share/metainfo/io.github.lumo.Lumo.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/share/metainfo/io.github.lumo.Lumo.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION share/doc/lumo)

# The Debian package's changelog, one entry for each release, newest first, from the releases
# in the AppStream file.
set(LUMO_PACKAGE_MAINTAINER "Lumo maintainers <maintainers@lumo.invalid>" CACHE STRING
    "The maintainer of the Debian package, \"Name <address>\": whoever publishes it")
string(REGEX MATCHALL "<release version=\"[^\"]+\" date=\"[0-9-]+\"" releases "${metainfo}")
set(changelog "")
foreach(release IN LISTS releases)
  string(REGEX MATCH "version=\"([^\"]+)\" date=\"([0-9-]+)\"" _ "${release}")
  set(version ${CMAKE_MATCH_1})
  # The changelog's dates are in RFC 5322's form, at noon UTC of the release's day.
  execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} 12:00"
                  OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND changelog "lumo (${version}) stable; urgency=medium\n\n"
                          "  * Lumo ${version}.\n\n"
                          " -- ${LUMO_PACKAGE_MAINTAINER}  ${stamp}\n\n")
endforeach()
string(STRIP "${changelog}" changelog)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog "${changelog}\n")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lumo_metainfo})
# Only the Debian package carries it, where Debian's tools look for it.
install(CODE "
  if(\"\$ENV{LUMO_PACKAGE_KIND}\" STREQUAL \"DEB\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/doc/lumo\" TYPE FILE
         FILES \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\")
  endif()
")

set(CPACK_PACKAGE_NAME "lumo")
set(CPACK_PACKAGE_VENDOR "Lumo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the Lumo headset")
# `cpack` makes both: the archive, unpacked as a prefix anywhere, and the Debian package,
# lumo_<version>_amd64.deb, which installs under /usr.
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_FILE_NAME "lumo-${PROJECT_VERSION}-linux")
# Installs the one component there is under its own name, so that making a package writes
# install_manifest_Unspecified.txt and leaves the install_manifest.txt of a `cmake --install`,
# by which a per-user install is removed, as it was.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Lumo;Unspecified;/")
# What differs between the two is decided for each when cpack makes it.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(CPACK_LUMO_TEST_HOOKS ${LUMO_TEST_HOOKS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
if(LUMO_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LUMO_PACKAGE_HOMEPAGE}")
endif()
# The libraries the programs link, as dpkg-shlibdeps finds them, and what they run: adb, which
# the adb/ link leads to, and bash-completion, which loads lumoctl's completion. pkexec lets the
# client install the udev rule where the package's is not in force.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adb, bash-completion")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Plug the Lumo VR headset in with its USB cable and Lumo prepares it through
adb, then lets you read and change its settings: Wi-Fi networks, sound volume,
the headset's clock, the installation of Android apps and system updates. When
something stands between you and the headset, the window says what it is and
what to do. lumoctl does the same from a terminal and from scripts.")
if(LUMO_TEST_HOOKS)
  # A test build's package says what it is wherever it is shown, and cpack says so as it makes it.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TEST BUILD, NOT FOR USE: ${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
  string(PREPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "This is a test build (LUMO_TEST_HOOKS=ON): its programs carry the test and
demo hooks, which let the environment answer their questions. Do not install
it; package a release build (cmake --preset release) instead.

")
endif()
include(CPack)
# The shape of lumoctl's JSON lines, for scripts that check what they read.
install(FILES ${PROJECT_SOURCE_DIR}/docs/lumoctl.schema.json DESTINATION share/doc/lumo)
