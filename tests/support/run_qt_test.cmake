# Runs a Qt Test program under the cross build's emulator (Wine) and prints
# its log: there Qt Test writes nothing to a console it has not opened, so
# the log goes to a file first. Output goes to files as well: Wine's console
# helper for a child may outlive the test and hold a pipe open.
#   cmake -DEMULATOR=wine -DPROGRAM=tst_X.exe -DLOG=tst_X.log -P run_qt_test.cmake
file(REMOVE ${LOG} ${LOG}.out)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} -o ${LOG},txt RESULT_VARIABLE result
  OUTPUT_FILE ${LOG}.out ERROR_FILE ${LOG}.out)
foreach(file ${LOG}.out ${LOG})
  if(EXISTS ${file})
    file(READ ${file} text)
    message("${text}")
  endif()
endforeach()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: ${result}")
endif()
