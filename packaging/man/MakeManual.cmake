# cmake -DHELP2MAN=... -DPROGRAM=... -DVERSION=... -DINCLUDE=... -DOUTPUT=...gz -P MakeManual.cmake
# A section 6 manual page from the program's --help and the include file, compressed with
# gzip -9n as Debian ships manual pages (no name or time stamp inside: the same bytes each time).
get_filename_component(page ${OUTPUT} NAME_WLE)
set(plain ${OUTPUT}.tmp)
execute_process(
    COMMAND ${HELP2MAN} --no-info --section=6 --version-string=${VERSION} --include=${INCLUDE}
            --output=${plain} ${PROGRAM}
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "help2man could not make ${page} from ${PROGRAM} --help")
endif()
execute_process(COMMAND gzip -9n --stdout ${plain} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE failed)
file(REMOVE ${plain})
if(failed)
    message(FATAL_ERROR "gzip could not compress ${page}")
endif()
