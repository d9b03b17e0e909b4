# Script mode: -DSOURCE_DIR=<ui/page> -DSCRIPTS=<a.js;b.js;...> -DOUTPUT=<html> -DDIGESTS=<cpp>
#
# Assembles the client page from its sources into the one document the client serves: the markup
# (index.html) with its style sheet (style.css) as the one inline <style> and the script files,
# in the order given, as the one inline <script>. Also writes the SHA-256 digests (base64) of the
# two inline elements for the page's Content-Security-Policy, so the client never hashes at run time.

# Base64 of the bytes a hex string spells (an even number of hex digits).
function(velmo_hex_to_base64 hex out_var)
    set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" hex_len)
    set(out "")
    set(at 0)
    while(at LESS hex_len)
        math(EXPR left "${hex_len} - ${at}")
        if(left GREATER_EQUAL 6)
            set(group_len 6)
        else()
            set(group_len ${left})
        endif()
        string(SUBSTRING "${hex}" ${at} ${group_len} group)
        # Pad the group to three bytes with zero bytes; the padding turns into "=" below.
        math(EXPR pad_bytes "(6 - ${group_len}) / 2")
        string(REPEAT "00" ${pad_bytes} zeros)
        math(EXPR value "0x${group}${zeros}")
        math(EXPR chars "4 - ${pad_bytes}")
        foreach(shift 18 12 6 0)
            if(chars GREATER 0)
                math(EXPR index "(${value} >> ${shift}) & 63")
                string(SUBSTRING "${alphabet}" ${index} 1 c)
                string(APPEND out "${c}")
                math(EXPR chars "${chars} - 1")
            endif()
        endforeach()
        string(REPEAT "=" ${pad_bytes} tail)
        string(APPEND out "${tail}")
        math(EXPR at "${at} + ${group_len}")
    endwhile()
    set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(velmo_sha256_base64 text out_var)
    string(SHA256 hex "${text}")
    velmo_hex_to_base64("${hex}" b64)
    set(${out_var} "${b64}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/index.html" html)
file(READ "${SOURCE_DIR}/style.css" style)
set(script "")
foreach(name IN LISTS SCRIPTS)
    file(READ "${SOURCE_DIR}/${name}" part)
    string(APPEND script "${part}")
endforeach()

# The element texts, exactly as they stand between the tags in the served document.
set(style_text "\n${style}")
set(script_text "\n${script}")
foreach(marker style script)
    string(FIND "${html}" "<!--velmo:${marker}-->" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "index.html has no <!--velmo:${marker}--> line")
    endif()
endforeach()
string(REPLACE "<!--velmo:style-->" "<style>${style_text}</style>" html "${html}")
string(REPLACE "<!--velmo:script-->" "<script>${script_text}</script>" html "${html}")

velmo_sha256_base64("${script_text}" script_digest)
velmo_sha256_base64("${style_text}" style_digest)

file(WRITE "${OUTPUT}" "${html}")
file(WRITE "${DIGESTS}"
"#include <string_view>
namespace velmo {
extern const std::string_view clientPageScriptDigest;
extern const std::string_view clientPageStyleDigest;
const std::string_view clientPageScriptDigest = \"${script_digest}\";
const std::string_view clientPageStyleDigest = \"${style_digest}\";
}
")
