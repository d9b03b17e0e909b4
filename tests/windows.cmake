# The tests of the Windows build, included from the Windows part of the root CMakeLists.txt after
# tests/windows_http.cmake:
#   velmo-engine-double.exe   the engine double, the same source as on Linux, for the client to
#                             run as its engine under Wine (scripts/test-windows.sh, smoke test)
#   velmo_win_unit_tests      the unit tests whose subject has no POSIX part, against the
#                             Windows velmo_core
# Both programs run on this machine through CMAKE_CROSSCOMPILING_EMULATOR (wine), in the Wine
# prefix <build folder>/wineprefix, which scripts/test-windows.sh prepares:
#   cmake --build build/windows --target velmo-engine-double velmo_win_unit_tests
#   ctest --test-dir build/windows
# Wine's services, when a test program starts them, inherit the pipes ctest reads and hold them
# for a few seconds after the program ends; scripts/test-windows.sh starts the Wine session
# before ctest so that they never do.

set(VELMO_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)
set(VELMO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# Wine makes the prefix itself on a first run when the script has not; no Mono or Gecko prompt then.
set(VELMO_WINE_TEST_ENVIRONMENT "WINEDEBUG=-all;WINEPREFIX=${VELMO_WINE_PREFIX};WINEDLLOVERRIDES=mscoree,mshtml=")

# The test programs see this tree through Wine's drive Z:, which a Wine prefix maps to "/".
set(VELMO_WINDOWS_SOURCE_DIR "Z:${PROJECT_SOURCE_DIR}")

# The part of tests/doubles that has no POSIX code, with a Windows TempDir.
add_library(velmo_win_doubles STATIC
    ${VELMO_TESTS_DIR}/doubles/engine_config_check.cpp
    ${VELMO_TESTS_DIR}/doubles/raw_http.cpp
    ${VELMO_TESTS_DIR}/windows/temp_dir.cpp)
target_link_libraries(velmo_win_doubles PUBLIC velmo_core)
target_compile_definitions(velmo_win_doubles PUBLIC VELMO_SOURCE_DIR="${VELMO_WINDOWS_SOURCE_DIR}")

# The engine double: a console program (its log goes to stderr, which the client sends to
# vpn.log), named like the Linux one.
add_executable(velmo-engine-double ${VELMO_TESTS_DIR}/doubles/programs/velmo-engine-double.cpp)
target_link_libraries(velmo-engine-double PRIVATE velmo_win_doubles)

# Unit tests. Left out: those that run on the POSIX platform layer or its test stand-ins
# (settings store, system proxy, app window, tray, status, selection and config cache routes),
# that need POSIX calls themselves (session log: a FIFO; token store: stat on the file mode;
# files; task group; posix_*), and those served by cpp-httplib doubles, which this build has not.
set(VELMO_WIN_UNIT_TESTS
    api_server builtin_masks clock config_builder connection_state domain_groups endpoints
    engine_config_check engine_image json jwt probe_endpoints quit_sequence reconnect_policy registry_settings
    utf8_text)
set(velmo_win_unit_sources)
foreach(name ${VELMO_WIN_UNIT_TESTS})
    list(APPEND velmo_win_unit_sources ${VELMO_TESTS_DIR}/unit/${name}_test.cpp)
endforeach()
add_executable(velmo_win_unit_tests ${velmo_win_unit_sources})
target_link_libraries(velmo_win_unit_tests PRIVATE velmo_win_doubles GTest::gmock GTest::gtest_main)
# setenv and unsetenv, which the endpoint tests use, over _putenv_s.
target_compile_options(velmo_win_unit_tests PRIVATE "SHELL:-include ${VELMO_TESTS_DIR}/windows/posix_env.h")
if(COMMAND velmo_windows_manifest)
    velmo_windows_manifest(velmo_win_unit_tests)
endif()

if(TARGET windows_tests)
    add_dependencies(windows_tests velmo_win_unit_tests velmo-engine-double)
endif()

# One case needs std::filesystem::create_symlink, which libstdc++ of mingw-w64 does not implement
# for Windows (it fails with "Function not implemented" before the client's code is reached).
add_test(NAME velmo_win_unit_tests
         COMMAND velmo_win_unit_tests --gtest_filter=-EngineImageTest.LinksAtTheEngineNamesAreReplacedNotFollowed)
set_tests_properties(velmo_win_unit_tests PROPERTIES ENVIRONMENT "${VELMO_WINE_TEST_ENVIRONMENT}" TIMEOUT 300)
# Every Windows test program runs in the same prefix.
if(TEST velmo_win_http_tests)
    set_tests_properties(velmo_win_http_tests PROPERTIES ENVIRONMENT "${VELMO_WINE_TEST_ENVIRONMENT}")
endif()

# The engine double's refusals and scripted faults, run under Wine by a CMake script.
add_test(NAME velmo_win_engine_double
         COMMAND ${CMAKE_COMMAND} -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR} -DDOUBLE=$<TARGET_FILE:velmo-engine-double>
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/engine-double-test
                 -P ${VELMO_TESTS_DIR}/windows/engine_double_test.cmake)
set_tests_properties(velmo_win_engine_double PROPERTIES ENVIRONMENT "${VELMO_WINE_TEST_ENVIRONMENT}" TIMEOUT 300)
include(${VELMO_TESTS_DIR}/windows/tray_window.cmake)
