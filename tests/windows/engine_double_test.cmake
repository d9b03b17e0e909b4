# The engine double's refusals and scripted faults under Wine, as the client's connect relies on
# them (its good path, the proxy and the traffic stream, is covered by tests/windows/smoke.sh):
#   cmake -DWINE=<wine> -DDOUBLE=<velmo-engine-double.exe> -DSOURCE_DIR=<tree> -DWORK_DIR=<folder>
#         -P tests/windows/engine_double_test.cmake
# WORK_DIR is emptied first. Wine sees files through drive Z:, which a prefix maps to "/".

foreach(v WINE DOUBLE SOURCE_DIR WORK_DIR)
    if(NOT DEFINED ${v})
        message(FATAL_ERROR "${v} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)

# run_double(<name> <expected exit code> <regex the output must match> <arguments>...)
function(run_double name code pattern)
    execute_process(COMMAND ${WINE} ${DOUBLE} ${ARGN}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    if(NOT rc STREQUAL "${code}" OR NOT "${out}${err}" MATCHES "${pattern}")
        message(SEND_ERROR "${name}: exit ${rc} (expected ${code}); output:\n${out}${err}")
        math(EXPR n "${failures} + 1")
        set(failures ${n} PARENT_SCOPE)
    else()
        message(STATUS "ok: ${name}")
    endif()
endfunction()

run_double("a command line other than run -c <file> is refused" 1 "usage: " run)

# A key the engine does not know: a FATAL line naming it, exit code 1.
file(READ ${SOURCE_DIR}/tests/golden/config/hq_with_server.json config)
string(REPLACE "\"inbounds\"" "\"no_such_key\": 1, \"inbounds\"" unknown "${config}")
file(WRITE ${WORK_DIR}/unknown.json "${unknown}")
run_double("an unknown key is refused with a FATAL line" 1 "FATAL\\[0000\\] decode config at .*unknown\\.json: .*no_such_key"
           run -c Z:${WORK_DIR}/unknown.json)

run_double("a missing configuration is refused" 1 "FATAL\\[0000\\] read config at"
           run -c Z:${WORK_DIR}/missing.json)

# Scripted faults: from the environment, and one line of the fault file per start, taken away.
file(WRITE ${WORK_DIR}/config.json "${config}")
set(ENV{VELMO_ENGINE_FAULT} "exit=7")
run_double("VELMO_ENGINE_FAULT exit=7 ends the start with code 7" 7 "scripted exit 7"
           run -c Z:${WORK_DIR}/config.json)
unset(ENV{VELMO_ENGINE_FAULT})

file(WRITE ${WORK_DIR}/faults.txt "exit=5\r\nexit=6\n")
set(ENV{VELMO_ENGINE_FAULT_FILE} Z:${WORK_DIR}/faults.txt)
set(ENV{VELMO_ENGINE_STARTS_FILE} Z:${WORK_DIR}/starts.txt)
run_double("the first start takes the fault file's first line" 5 "scripted exit 5" run -c Z:${WORK_DIR}/config.json)
run_double("the next start takes the next line" 6 "scripted exit 6" run -c Z:${WORK_DIR}/config.json)
file(READ ${WORK_DIR}/faults.txt rest)
if(NOT rest STREQUAL "")
    message(SEND_ERROR "the fault file still holds \"${rest}\"")
    math(EXPR failures "${failures} + 1")
endif()
file(STRINGS ${WORK_DIR}/starts.txt starts)
list(LENGTH starts start_count)
if(NOT start_count EQUAL 2)
    message(SEND_ERROR "the starts file holds ${start_count} lines, not 2: ${starts}")
    math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} check(s) of the engine double failed")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
