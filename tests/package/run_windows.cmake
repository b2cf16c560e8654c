# The package for a Windows consumer, in the cross build: installs the build
# into a scratch prefix, configures the consumer project with the same
# toolchain against the installed package only, builds it, runs its hosts
# under the emulator, runs the installed lpchost.exe --demo, and checks that
# lpcserver.dll exports the public functions and nothing else.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DTOOLCHAIN=... -DQT_DIR=...
#         -DEMULATOR=wine -DOBJDUMP=x86_64-w64-mingw32-objdump -DHOST_TOOL_TEST=tst_HostTool.exe
#         -DRUN_UNDER_EMULATOR=.../run_under_emulator.cmake -P run_windows.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
install_build("${WORK_DIR}/prefix")
foreach(file bin/lpcserver.dll bin/lpccomponent.dll lib/liblpcserver.dll.a
             lib/liblpccomponent.dll.a bin/lpchost.exe include/lpcserver/lpcserver.h
             libexec/lpcserver/examples/lpccomponent.dll)
  if(NOT EXISTS "${WORK_DIR}/prefix/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The consumer's nlohmann/json, as a Windows machine would have it: Debian's
# package names /usr/include, the build machine's C headers included.
file(WRITE "${WORK_DIR}/json/nlohmann_jsonConfig.cmake"
  "add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
  "  INTERFACE_INCLUDE_DIRECTORIES \"${BUILD_DIR}/json-include\")\n")
file(WRITE "${WORK_DIR}/json/nlohmann_jsonConfigVersion.cmake"
  "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
                        "-Dnlohmann_json_DIR=${WORK_DIR}/json"
                        "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}"
                        "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" "-DQt5_DIR=${QT_DIR}/lib/cmake/Qt5"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc} ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/build" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${out} ${err}")
endif()
# The installed DLLs first on the search path, so that the hosts run on them.
set(ENV{WINEPATH} "Z:${WORK_DIR}/prefix/bin;Z:${QT_DIR}/bin;$ENV{WINEPATH}")
foreach(host plain_host qt_host)
  execute_process(COMMAND ${EMULATOR} "${WORK_DIR}/build/${host}.exe" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${host} failed (${rc}): ${out} ${err}")
  endif()
  message(STATUS "${host}: ${out}")
endforeach()
# The installed demo, on the installed tree alone: no PATH but Qt's folder,
# which holds the compiler's runtime DLLs too. tst_HostTool's Demo checks
# its session against the README's, as for the build tree's tool.
set(ENV{WINEPATH} "Z:${QT_DIR}/bin")
set(ENV{LPC_HOST_TOOL} "Z:${WORK_DIR}/prefix/bin/lpchost.exe")
execute_process(COMMAND ${CMAKE_COMMAND} -DEMULATOR=${EMULATOR} -DPROGRAM=${HOST_TOOL_TEST}
                        -DLOG=${WORK_DIR}/installed-demo.log -DQT_TEST=ON -DARGUMENTS=Demo
                        -P ${RUN_UNDER_EMULATOR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc OR NOT "${out}${err}" MATCHES "PASS   : TestHostTool::Demo\\(\\)")
  message(FATAL_ERROR "the installed lpchost.exe --demo failed (${rc}): ${out} ${err}")
endif()
message(STATUS "installed lpchost.exe --demo: the README's session")
# The export table holds the functions of namespace lpcserver only. Its
# lines run to the first blank one, each "[   N] NAME"; the names alone make
# the list, as entries that start with "]" would not split into one.
execute_process(COMMAND ${OBJDUMP} -p "${WORK_DIR}/prefix/bin/lpcserver.dll"
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([^\n]+\n)*)" names "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" exported "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\\[ *[0-9]+\\] " "" exported "${exported}")
if(rc OR NOT exported)
  message(FATAL_ERROR "no export table read from lpcserver.dll")
endif()
require_all_match(exported "^_ZN9lpcserver[0-9]+[A-Za-z]+"
                  "lpcserver.dll exports more than the public functions")
file(REMOVE_RECURSE "${WORK_DIR}")
