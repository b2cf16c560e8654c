# Installs the build into a scratch prefix, builds the consumer project
# against the installed package only, and runs its hosts.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P run.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
                        "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/build" RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
foreach(host plain_host qt_host)
  execute_process(COMMAND "${WORK_DIR}/build/${host}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${host} failed (${rc}): ${out} ${err}")
  endif()
  message(STATUS "${host}: ${out}")
endforeach()
# The installed header stands alone: standard library only.
file(WRITE "${WORK_DIR}/alone.cpp"
  "#include <lpcserver/lpcserver.h>\n#include <lpcserver/lpcmonitor.h>\nint main() { return 0; }\n")
execute_process(COMMAND c++ -std=c++17 -fsyntax-only -I "${WORK_DIR}/prefix/include"
                        "${WORK_DIR}/alone.cpp" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "the installed header needs more than the standard library: ${err}")
endif()
# Nothing but the exported functions is visible.
file(GLOB library "${WORK_DIR}/prefix/lib*/liblpcserver.so.*.*.*")
execute_process(COMMAND nm -D --defined-only -C ${library} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(rc OR NOT symbols)
  message(FATAL_ERROR "nm failed on '${library}'")
endif()
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
foreach(line IN LISTS symbols)
  if(NOT line MATCHES " T lpcserver::(Init|Uninit|StartListen|StopListen|Send|SendEx|Reply|Notify|SetInvokeCallBack|GetLPCLastError|SetTrafficTap|GetComponentFailure|SetComponentsInOwnProcessGroup)\\(")
    message(FATAL_ERROR "unexpected exported symbol: ${line}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
