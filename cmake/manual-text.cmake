# cmake -DGROFF=... -DPAGE=twinex.1 -DOUT=twinex.txt -P manual-text.cmake: the manual page
# rendered as plain ASCII text (no overstriking, no escape sequences), each line ended by CR LF.
set(ENV{LC_ALL} C)
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${PAGE}
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE failed)
if(failed OR warnings)
  message(FATAL_ERROR "groff could not render ${PAGE}: ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
