# cmake -DHELP2MAN=... -DPROGRAM=... -DVERSION=... -DINCLUDE=... -DOUTPUT=...gz -P MakeManual.cmake
# A section 6 manual page from the program's --help and the include file, compressed with
# gzip -9n as Debian ships manual pages (no name or time stamp inside: the same bytes each time).
#
# help2man reads further forms of a command from "  or: PROGRAM ..." lines; the programs write
# them, and the continuations of a long one, indented under the first. A wrapper of the
# program's own name hands help2man the usage in its form.
get_filename_component(page ${OUTPUT} NAME_WLE)
get_filename_component(name ${PROGRAM} NAME)
set(work ${OUTPUT}.d)
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/${name} "#!/bin/sh
[ \"$1\" = --help ] || exec \"${PROGRAM}\" \"$@\"
\"${PROGRAM}\" --help | awk '
    NR == 1 { usage = $0; next }
    !done && /^ +/ {
        sub(/^ +/, \"\")
        if ($0 ~ /^${name} /) { print usage; usage = \"  or: \" $0 } else usage = usage \" \" $0
        next
    }
    !done { print usage; done = 1 }
    { print }'
")
file(CHMOD ${work}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(plain ${OUTPUT}.tmp)
execute_process(
    COMMAND ${HELP2MAN} --no-info --section=6 --version-string=${VERSION} --include=${INCLUDE}
            --output=${plain} ${work}/${name}
    RESULT_VARIABLE failed)
file(REMOVE_RECURSE ${work})
if(failed)
    message(FATAL_ERROR "help2man could not make ${page} from ${PROGRAM} --help")
endif()
execute_process(COMMAND gzip -9n --stdout ${plain} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE failed)
file(REMOVE ${plain})
if(failed)
    message(FATAL_ERROR "gzip could not compress ${page}")
endif()
