# The programs tests/windows/tray_window.sh needs besides the client, included from
# tests/windows.cmake:
#   velmo-browser-standin.exe   stands in for Edge: records the command line it was given
#   velmo-tray-poke.exe         plays the shell's part towards the tray icon, and starts a
#                               program with arguments quoted by the client's own quoting
# The stand-in does not link the client's code: it sees the client only as Edge would.

add_executable(velmo-browser-standin WIN32 ${VELMO_TESTS_DIR}/windows/programs/browser_standin.cpp)
target_link_options(velmo-browser-standin PRIVATE -municode)
target_link_libraries(velmo-browser-standin PRIVATE shell32)

add_executable(velmo-tray-poke ${VELMO_TESTS_DIR}/windows/programs/tray_poke.cpp)
target_link_options(velmo-tray-poke PRIVATE -municode)
target_link_libraries(velmo-tray-poke PRIVATE velmo_core shell32)

if(TARGET windows_tests)
    add_dependencies(windows_tests velmo-browser-standin velmo-tray-poke)
endif()
