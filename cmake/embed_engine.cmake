# velmo_embed_engine(OUT_VAR image): a C++ source that carries the engine program `image` as
# data (velmo::engineImageData). The assembler includes the file as it is (.incbin), so an image
# of tens of megabytes costs no conversion at configure or build time.
function(velmo_embed_engine out_var image)
    if(NOT EXISTS "${image}")
        message(FATAL_ERROR "VELMO_ENGINE_IMAGE: no such file: ${image}")
    endif()
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/engine_image_data.cpp)
    file(WRITE ${output}.in
"// Generated: carries the engine program as data.
#include <string_view>
#if defined(_WIN32)
#define VELMO_RODATA \".section .rdata,\\\"dr\\\"\\n\"
#else
#define VELMO_RODATA \".section .rodata\\n\"
#endif
__asm__(VELMO_RODATA
        \".balign 16\\n\"
        \".globl velmo_engine_image_begin\\n\"
        \".globl velmo_engine_image_end\\n\"
        \"velmo_engine_image_begin:\\n\"
        \".incbin \\\"@VELMO_ENGINE_IMAGE_PATH@\\\"\\n\"
        \"velmo_engine_image_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
extern \"C\" const char velmo_engine_image_begin[];
extern \"C\" const char velmo_engine_image_end[];
namespace velmo {
extern const std::string_view engineImageData;
const std::string_view engineImageData(velmo_engine_image_begin,
                                       static_cast<std::size_t>(velmo_engine_image_end - velmo_engine_image_begin));
}
")
    set(VELMO_ENGINE_IMAGE_PATH "${image}")
    configure_file(${output}.in ${output} @ONLY)
    # Rebuild the carrier when the image changes.
    set_source_files_properties(${output} PROPERTIES OBJECT_DEPENDS "${image}")
    set(${out_var} ${output} PARENT_SCOPE)
endfunction()
