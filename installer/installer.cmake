# The per-user installer velmo-vpn-setup.exe (target velmo-vpn-setup), made with Debian's NSIS
# (package nsis) from installer/velmo-vpn.nsi around the velmo-vpn.exe of this build; signed
# like the program when VELMO_SIGN_CERT and VELMO_SIGN_KEY are given.
find_program(VELMO_MAKENSIS makensis)
if(VELMO_MAKENSIS)
    set(velmo_setup ${CMAKE_BINARY_DIR}/velmo-vpn-setup.exe)
    set(velmo_sign_setup)
    if(VELMO_SIGN_COMMAND)
        set(velmo_sign_setup COMMAND ${VELMO_SIGN_COMMAND} -DFILE=${velmo_setup} -P ${PROJECT_SOURCE_DIR}/cmake/sign_windows.cmake)
    endif()
    add_custom_command(OUTPUT ${velmo_setup}
        COMMAND ${VELMO_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:velmo-vpn>
                -DICON=${PROJECT_SOURCE_DIR}/app/tray_icon.ico -DOUTFILE=${velmo_setup}
                ${CMAKE_CURRENT_LIST_DIR}/velmo-vpn.nsi
        ${velmo_sign_setup}
        DEPENDS velmo-vpn ${CMAKE_CURRENT_LIST_DIR}/velmo-vpn.nsi ${PROJECT_SOURCE_DIR}/app/tray_icon.ico
        COMMENT "Making the installer velmo-vpn-setup.exe"
        VERBATIM)
    add_custom_target(velmo-vpn-setup DEPENDS ${velmo_setup})
else()
    message(STATUS "makensis not found (Debian package nsis): no target velmo-vpn-setup")
endif()
