# velmo_assemble_page(HTML_VAR DIGESTS_VAR): assembles the client page from its sources under
# ui/page/ into one document (HTML_VAR names the file) and writes the C++ source that holds the
# SHA-256 digests of its inline script and style sheet (DIGESTS_VAR), both in the build tree.
# The script files go into the one inline script in this order.
set(VELMO_PAGE_SCRIPTS
    shared.js language.js ip_card.js
    status_card.js connection.js error_card.js status_poll.js home.js
    log_panel.js traffic.js background.js
    servers.js server_pill.js server_list.js protocol_picker.js mask_picker.js pickers.js
    account_card.js settings_form.js settings_sheets.js updates.js settings.js
    panels.js window.js proxy_note.js start.js)

function(velmo_assemble_page html_var digests_var)
    set(page_dir ${PROJECT_SOURCE_DIR}/ui/page)
    set(html ${CMAKE_CURRENT_BINARY_DIR}/embedded/client_page.html)
    set(digests ${CMAKE_CURRENT_BINARY_DIR}/embedded/client_page_digests.cpp)
    set(inputs ${page_dir}/index.html ${page_dir}/style.css)
    foreach(name ${VELMO_PAGE_SCRIPTS})
        list(APPEND inputs ${page_dir}/${name})
    endforeach()
    string(REPLACE ";" "\\;" scripts "${VELMO_PAGE_SCRIPTS}")
    add_custom_command(
        OUTPUT ${html} ${digests}
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${page_dir} "-DSCRIPTS=${scripts}"
                -DOUTPUT=${html} -DDIGESTS=${digests}
                -P ${PROJECT_SOURCE_DIR}/cmake/assemble_page.cmake
        DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/assemble_page.cmake
        COMMENT "Assembling the client page")
    set(${html_var} ${html} PARENT_SCOPE)
    set(${digests_var} ${digests} PARENT_SCOPE)
endfunction()
