# Read by cpack before it makes each package, with CPACK_GENERATOR naming the one it makes.

# The install rules learn which package they fill (packaging/install.cmake): cpack runs them
# in its own process, right after this file.
set(ENV{LUMO_PACKAGE_KIND} "${CPACK_GENERATOR}")

if(CPACK_GENERATOR STREQUAL "DEB")
  # Installed with the prefix /usr into the package's folder (DESTDIR), so that what is written
  # at install time (the desktop entry's Exec, the udev rule's folder) is for /usr.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX "/usr")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_STRIP_FILES ON)
endif()

if(CPACK_LUMO_TEST_HOOKS)
  message(WARNING "This is a test build (LUMO_TEST_HOOKS=ON): the ${CPACK_GENERATOR} package "
                  "made of it carries the test and demo hooks and is not for use. Package a release "
                  "build: cmake --preset release && cmake --build --preset release && "
                  "cd build/release && cpack")
endif()
