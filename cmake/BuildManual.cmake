# cmake -DGROFF=<groff> -DSOURCE=<manual.ms> -DOUTPUT=<manual.pdf> -P BuildManual.cmake
# Typesets the manual (ms macros, tables, the pictures it names relative to its own folder) into a
# temporary file that replaces OUTPUT only when groff succeeded, so a failed run never leaves a
# truncated PDF behind.
get_filename_component(folder "${OUTPUT}" DIRECTORY)
get_filename_component(sourceFolder "${SOURCE}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(
    COMMAND "${GROFF}" -ms -t -Tpdf -dpaper=a4 -P-pa4 -ww "${SOURCE}"
    WORKING_DIRECTORY "${sourceFolder}"
    OUTPUT_FILE "${OUTPUT}.part"
    RESULT_VARIABLE result
    ERROR_VARIABLE errors)
if(errors)
    message(WARNING "groff: ${errors}")
endif()
if(NOT result EQUAL 0)
    file(REMOVE "${OUTPUT}.part")
    message(FATAL_ERROR "groff could not typeset ${SOURCE} (${result}):\n${errors}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
