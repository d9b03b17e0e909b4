# The HTTP client's tests in the Windows build: the WinHTTP client, URL reading, base64 and the
# random source, run under Wine against loopback peers inside the test program.
#   cmake --build <folder> --target velmo_win_http_tests
#   ctest --test-dir <folder> -R velmo_win_http_tests     (runs it through wine)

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
set_tests_properties(velmo_win_http_tests PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 90)
