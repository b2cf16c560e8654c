# Runs a test program under the cross build's emulator (Wine) and prints
# what it wrote. Its output goes to a file first, not to ctest's pipe: Wine's
# console helper for a component may outlive the test and hold a pipe open,
# and ctest would wait for it. A Qt Test writes nothing to a console it has
# not opened, so its log goes to a file of its own (QT_TEST).
#   cmake -DEMULATOR=wine -DPROGRAM=tst_X.exe -DLOG=tst_X.log [-DQT_TEST=ON] -P run_under_emulator.cmake
file(REMOVE ${LOG} ${LOG}.out)
set(arguments)
if(QT_TEST)
  set(arguments -o ${LOG},txt)
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${arguments} RESULT_VARIABLE result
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
