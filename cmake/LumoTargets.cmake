# One line registers a GoogleTest program with CTest. Tests that drive widgets get the
# offscreen platform so they run without a display.
include(GoogleTest)

# UMOCKDEV: the program runs under umockdev's preload, so that its tests can plug and pull
# simulated USB devices. RESOURCE_LOCK: tests that must not run beside others holding the same
# lock (the flash updater ends every "nvflash" process of the user, fake tools included).
function(lumo_add_test name)
  cmake_parse_arguments(ARG "UMOCKDEV" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} lumo_test_cache_home GTest::gtest GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Where the programs are, for tests that start them.
  target_compile_definitions(${name} PRIVATE LUMO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(ARG_UMOCKDEV)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/umockdev-run)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Each test process points the download cache at a temporary folder of its own
  # (tests/support/cache_home.cpp); what it starts before that still never touches the
  # cache of the user who runs the tests.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 120 ${lock}
      ENVIRONMENT_MODIFICATION XDG_CACHE_HOME=set:${CMAKE_BINARY_DIR}/test-cache)
endfunction()

# In builds with the test hooks: `program` once more as it ships, made of the same sources and
# libraries without the hooks, into shipped/, where a test checks that it holds no test or
# demo support (scripts/check-shipped-programs). Called where `program` is defined.
function(lumo_add_shipped_twin program)
  if(NOT LUMO_TEST_HOOKS)
    return()
  endif()
  get_target_property(sources ${program} SOURCES)
  get_target_property(libraries ${program} LINK_LIBRARIES)
  list(REMOVE_ITEM libraries lumo_test_hooks lumo_client_test_hooks)
  add_executable(${program}-shipped ${sources})
  target_link_libraries(${program}-shipped PRIVATE ${libraries})
  get_target_property(definitions ${program} COMPILE_DEFINITIONS)
  if(definitions)
    target_compile_definitions(${program}-shipped PRIVATE ${definitions})
  endif()
  # Compile options follow the definitions on the command line: the switch is off again.
  target_compile_options(${program}-shipped PRIVATE -ULUMO_TEST_HOOKS)
  set_target_properties(${program}-shipped PROPERTIES OUTPUT_NAME ${program}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shipped)
endfunction()
