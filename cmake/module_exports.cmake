# Writes OUTPUT, a linker dynamic list of every external symbol the static libraries ARCHIVES
# define (run by talvor_loads_modules before the executable's link).
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${ARCHIVES}
                OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${NM} could not read ${ARCHIVES}")
endif()
# One line per symbol, "NAME TYPE VALUE SIZE"; an archive member's header ends with ':'.
string(REGEX MATCHALL "(^|\n)[^ \n:]+ [A-Za-z]" entries "${table}")
set(names)
foreach(entry ${entries})
    string(REGEX REPLACE "^\n?([^ ]+) .*" "\\1" name "${entry}")
    # Names with a dot are the compiler's own (DW.ref., .cold parts): never shared.
    if(NOT name MATCHES "\\.")
        list(APPEND names "${name}")
    endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
string(REPLACE ";" "\";\n    \"" body "${names}")
file(WRITE ${OUTPUT}.new "{\n    \"${body}\";\n};\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
