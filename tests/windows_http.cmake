# The HTTP client's tests in the Windows build: the WinHTTP client, URL reading, base64 and the
# random source, run under Wine against loopback peers inside the test program.
#   cmake --build <folder> --target velmo_win_http_tests
#   ctest --test-dir <folder> -R velmo_win_http_tests     (runs it through wine)

# GoogleTest from Debian's source package (apt-get install googletest), built with the cross
# compiler; nothing of it lives in this tree.
if(NOT TARGET gtest)
    set(VELMO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
    if(NOT EXISTS ${VELMO_GTEST_SOURCE}/CMakeLists.txt)
        message(FATAL_ERROR "${VELMO_GTEST_SOURCE} is missing: apt-get install googletest")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # GoogleTest is not held to this project's warning flags.
    get_directory_property(velmo_saved_options COMPILE_OPTIONS)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
    add_subdirectory(${VELMO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${velmo_saved_options}")
endif()

add_executable(velmo_win_http_tests
    ${CMAKE_CURRENT_LIST_DIR}/unit/http_transport_test.cpp ${CMAKE_CURRENT_LIST_DIR}/unit/base64_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/url_test.cpp ${CMAKE_CURRENT_LIST_DIR}/unit/system_random_test.cpp)
target_link_libraries(velmo_win_http_tests PRIVATE velmo_core GTest::gtest_main)
if(COMMAND velmo_windows_manifest)
    velmo_windows_manifest(velmo_win_http_tests)
endif()
if(TARGET windows_tests)
    add_dependencies(windows_tests velmo_win_http_tests)
endif()
# Run through CMAKE_CROSSCOMPILING_EMULATOR (wine), which the toolchain file sets.
add_test(NAME velmo_win_http_tests COMMAND velmo_win_http_tests)
set_tests_properties(velmo_win_http_tests PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 300)
