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
# Wine maps parts of each process at fixed addresses; where the kernel's
# address randomisation has put something there first, the start fails
# ("failed to map the shared user data"; CreateProcess gives
# ERROR_INTERNAL_ERROR), about one start in five thousand. Without
# randomisation every start is laid out alike, and children inherit that.
set(launcher)
find_program(SETARCH setarch)
if(SETARCH)
  execute_process(COMMAND uname -m OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${SETARCH} ${machine} -R true RESULT_VARIABLE refused
    OUTPUT_QUIET ERROR_QUIET)
  if(refused EQUAL 0)
    set(launcher ${SETARCH} ${machine} -R)
  endif()
endif()
execute_process(COMMAND ${launcher} ${EMULATOR} ${PROGRAM} ${arguments} RESULT_VARIABLE result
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
