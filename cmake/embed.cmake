# velmo_embed(OUT_VAR file symbol): turns a file into a C++ source that defines
#   extern const std::string_view symbol;
# holding the file's bytes, so the program carries it without reading it at run time.
function(velmo_embed out_var input symbol)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
        DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
        COMMENT "Embedding ${input}")
    set(${out_var} ${output} PARENT_SCOPE)
endfunction()
