# The Debian package of the Linux client, made with CPack's DEB generator:
#   /usr/bin/velmo-vpn                                    the client, stripped
#   /usr/share/applications/velmo-vpn.desktop            its menu entry
#   /usr/share/icons/hicolor/<N>x<N>/apps/velmo-vpn.png   the tray artwork, 16 to 256 pixels
# Only the install component "client" goes into the package, so nothing a test or benchmark
# might ever install ends up in it. The target velmo-vpn-deb builds the client and packs it
# (build/release/velmo-vpn_<version>_<arch>.deb); `cpack -G DEB` in the build folder does the
# same once velmo-vpn is built. CPack's own `package` target works too but first builds
# everything, tests included.
#
# The hicolor images are the PNGs inside app/tray_icon.ico, byte for byte: app/make_tray_icon.py
# writes both (installer/linux/icons). The package needs no maintainer scripts: Debian's icon
# theme and desktop-file-utils packages refresh their caches through dpkg triggers on these folders.
if(WIN32)
    return()
endif()

# The package carries the version the client reports about itself: the project's.
set(velmo_package_version "${PROJECT_VERSION}")

set(velmo_linux_dir ${PROJECT_SOURCE_DIR}/installer/linux)
set(VELMO_ICON_SIZES 16 32 48 64 128 256)

install(TARGETS velmo-vpn RUNTIME DESTINATION bin COMPONENT client)
install(FILES ${velmo_linux_dir}/velmo-vpn.desktop DESTINATION share/applications COMPONENT client)
foreach(size IN LISTS VELMO_ICON_SIZES)
    install(FILES ${velmo_linux_dir}/icons/velmo-vpn-${size}.png
        DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME velmo-vpn.png COMPONENT client)
endforeach()

set(VELMO_DEB_MAINTAINER "VELMO <support@velmovpn.com>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo-vpn)
set(CPACK_PACKAGE_VENDOR VELMO)
set(CPACK_PACKAGE_VERSION ${velmo_package_version})
set(CPACK_PACKAGE_CONTACT "${VELMO_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VELMO VPN desktop client")
# Debian's long description, in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Per-user desktop client of the VELMO VPN service. It runs the sing-box"
    "engine as a child process, points the desktop's proxy settings at it, and"
    "is driven by a web page it serves itself on a loopback port, shown in a"
    "Chromium app window; a tray icon keeps it running while the window is"
    "closed.")
# Only the client component, as one package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};client;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmovpn.com")
# Depends comes from the libraries the program links (dpkg-shlibdeps, package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The app window is a Chromium app-mode window; without a browser the client runs in the tray.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS chromium)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

add_custom_target(velmo-vpn-deb
    COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Packing velmo-vpn_${velmo_package_version} for Debian"
    VERBATIM)
add_dependencies(velmo-vpn-deb velmo-vpn)
