# The engine the client carries.
#
# velmo_carried_engine(OUT_VAR): the C++ source that defines velmo::tunnel::carriedEngine() for
# the client program. The engine is, in this order:
#   - the file VELMO_ENGINE_IMAGE names, when set;
#   - none, when VELMO_CARRY_ENGINE is OFF;
#   - else sing-box as scripts/build-engine.sh builds it from its Go module for the build's target
#     (linux/amd64, or windows/amd64 for the Windows build), kept in that script's cache outside the
#     build folder. The build runs the script (a cached engine costs nothing); configuring only
#     checks that a Go of the needed version is there. Without one, AUTO carries no engine and
#     says so, ON stops.
# Without an engine the source is tunnel/carried_engine_none.cpp, and a connect then runs the
# program VELMO_ENGINE names (or sing-box from PATH on Linux).
function(velmo_carried_engine out_var)
    set(none ${PROJECT_SOURCE_DIR}/tunnel/carried_engine_none.cpp)
    if(VELMO_ENGINE_IMAGE)
        if(NOT EXISTS "${VELMO_ENGINE_IMAGE}")
            message(FATAL_ERROR "VELMO_ENGINE_IMAGE: no such file: ${VELMO_ENGINE_IMAGE}")
        endif()
        message(STATUS "Engine: carrying ${VELMO_ENGINE_IMAGE}")
        velmo_engine_carrier(source "${VELMO_ENGINE_IMAGE}")
        set(${out_var} ${source} PARENT_SCOPE)
        return()
    endif()
    if(VELMO_CARRY_ENGINE STREQUAL "OFF")
        message(STATUS "Engine: none carried (VELMO_CARRY_ENGINE=OFF)")
        set(${out_var} ${none} PARENT_SCOPE)
        return()
    endif()

    if(WIN32)
        set(target windows/amd64)
    else()
        set(target linux/amd64)
    endif()
    set(script ${PROJECT_SOURCE_DIR}/scripts/build-engine.sh)
    execute_process(COMMAND bash ${script} --path ${target}
        RESULT_VARIABLE checked OUTPUT_VARIABLE image ERROR_VARIABLE why
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT checked EQUAL 0)
        if(VELMO_CARRY_ENGINE STREQUAL "ON" OR NOT checked EQUAL 3)
            message(FATAL_ERROR "Engine: ${why}")
        endif()
        message(WARNING "Engine: ${why}. This build carries no engine: a connect needs VELMO_ENGINE "
                        "(or sing-box on PATH on Linux).")
        set(${out_var} ${none} PARENT_SCOPE)
        return()
    endif()
    message(STATUS "Engine: carrying sing-box for ${target} (${image}, built by ${script})")
    add_custom_command(OUTPUT ${image}
        COMMAND bash ${script} ${target}
        DEPENDS ${script}
        COMMENT "Engine: sing-box for ${target}"
        USES_TERMINAL VERBATIM)
    add_custom_target(velmo_engine DEPENDS ${image})
    set(VELMO_ENGINE_TARGET velmo_engine PARENT_SCOPE)
    velmo_engine_carrier(source "${image}")
    set(${out_var} ${source} PARENT_SCOPE)
endfunction()

# velmo_engine_carrier(OUT_VAR image): the sources that carry the program `image` as data. An
# assembler file includes it as it is (.incbin), so an image of tens of megabytes costs no
# conversion; being a file of its own, it leaves the compiler's section state alone on ELF and PE
# alike. The C++ source only gives its bounds a type.
function(velmo_engine_carrier out_var image)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
    if(WIN32)
        set(section ".section .rdata,\"dr\"")
        set(stack_note "")
    else()
        set(section ".section .rodata")
        # The data needs no executable stack.
        set(stack_note ".section .note.GNU-stack,\"\",@progbits")
    endif()
    file(WRITE ${dir}/carried_engine_data.s.in
"# Generated: the engine program as data.
\t${section}
\t.balign 16
\t.globl velmo_engine_image_begin
\t.globl velmo_engine_image_end
velmo_engine_image_begin:
\t.incbin \"@VELMO_ENGINE_IMAGE_PATH@\"
velmo_engine_image_end:
\t.byte 0
\t${stack_note}
")
    file(WRITE ${dir}/carried_engine.cpp.in
"// Generated: the bounds of the engine program carried as data.
#include \"tunnel/carried_engine.h\"
extern \"C\" const char velmo_engine_image_begin[];
extern \"C\" const char velmo_engine_image_end[];
namespace velmo::tunnel {
std::string_view carriedEngine() {
    return {velmo_engine_image_begin, static_cast<std::size_t>(velmo_engine_image_end - velmo_engine_image_begin)};
}
}  // namespace velmo::tunnel
")
    set(VELMO_ENGINE_IMAGE_PATH "${image}")
    configure_file(${dir}/carried_engine_data.s.in ${dir}/carried_engine_data.s @ONLY)
    configure_file(${dir}/carried_engine.cpp.in ${dir}/carried_engine.cpp @ONLY)
    # Assembled again when the image changes (or once the build has made it).
    set_source_files_properties(${dir}/carried_engine_data.s PROPERTIES OBJECT_DEPENDS "${image}")
    set(${out_var} ${dir}/carried_engine.cpp ${dir}/carried_engine_data.s PARENT_SCOPE)
endfunction()
