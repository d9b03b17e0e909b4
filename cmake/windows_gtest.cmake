# GoogleTest for the Windows test programs, from Debian's source package (apt-get install
# googletest), built with the cross compiler; nothing of it lives in this tree.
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
