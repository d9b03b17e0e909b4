# The Windows part of the build (mingw-w64 cross build, see cmake/mingw-w64.cmake).
#
# Debian's platform-neutral header-only libraries (Boost, nlohmann-json) are reached through a
# folder of links in the build tree, so that no other host header can ever be picked up in
# place of mingw's own.

set(VELMO_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/windows-headers)
file(MAKE_DIRECTORY ${VELMO_WINDOWS_HEADERS})
foreach(library boost nlohmann)
    if(NOT EXISTS /usr/include/${library})
        message(FATAL_ERROR "/usr/include/${library} is missing (Debian packages libboost-dev, nlohmann-json3-dev)")
    endif()
    if(NOT EXISTS ${VELMO_WINDOWS_HEADERS}/${library})
        file(CREATE_LINK /usr/include/${library} ${VELMO_WINDOWS_HEADERS}/${library} SYMBOLIC)
    endif()
endforeach()

find_package(Threads REQUIRED)

add_library(velmo_windows_system INTERFACE)
target_include_directories(velmo_windows_system SYSTEM INTERFACE ${VELMO_WINDOWS_HEADERS})
target_compile_definitions(velmo_windows_system INTERFACE
    UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00
    # localtime_r and gmtime_r from mingw's <time.h>, as the C library on Linux has them.
    _POSIX_THREAD_SAFE_FUNCTIONS)
# Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>; mingw's
# headers do not bring it in on the way.
target_compile_options(velmo_windows_system INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-include utility>)
target_link_libraries(velmo_windows_system INTERFACE
    Threads::Threads winhttp wininet ws2_32 mswsock iphlpapi crypt32 bcrypt normaliz
    shell32 shlwapi ole32 advapi32 user32)

# velmo_windows_manifest(target): gives a program the client's application manifest (UTF-8 as
# its code page, long paths, the supported Windows versions, no elevation).
function(velmo_windows_manifest target)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/app/velmo-vpn-manifest.rc)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/app/velmo-vpn-manifest.rc APPEND PROPERTY
        OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/app/velmo-vpn.manifest)
endfunction()
