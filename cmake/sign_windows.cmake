# Signs a Windows program in place with osslsigncode (Authenticode, SHA-256), run by the build:
#   cmake -DFILE=<program.exe> -DCERT=<certificates.pem> -DKEY=<key.pem> [-DPASS_FILE=<file>]
#         [-DTIMESTAMP_URL=<url>] [-DOSSLSIGNCODE=<program>] -P cmake/sign_windows.cmake
# CERT holds the signing certificate (and any intermediates), KEY its private key, PASS_FILE the
# key's password when it has one. The signed program is written beside the file and renamed
# over it, so a failed signing leaves no half-signed program behind.
foreach(var FILE CERT KEY)
    if(NOT ${var})
        message(FATAL_ERROR "sign_windows.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT OSSLSIGNCODE)
    find_program(OSSLSIGNCODE osslsigncode REQUIRED)
endif()
get_filename_component(name "${FILE}" NAME)
set(args sign -h sha256 -n "VELMO VPN" -certs "${CERT}" -key "${KEY}")
if(PASS_FILE)
    list(APPEND args -readpass "${PASS_FILE}")
endif()
if(TIMESTAMP_URL)
    list(APPEND args -ts "${TIMESTAMP_URL}")
endif()
set(signed "${FILE}.signing")
file(REMOVE "${signed}")
execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${FILE}" -out "${signed}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
    file(REMOVE "${signed}")
    message(FATAL_ERROR "osslsigncode could not sign ${name}:\n${out}")
endif()
file(RENAME "${signed}" "${FILE}")
message(STATUS "signed ${name}")
