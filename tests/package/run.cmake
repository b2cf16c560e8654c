# Installs the build into a scratch prefix, builds the consumer project
# against the installed package only, and runs its hosts.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DPACKAGE_NAME=lpcserver-qt6
#         -DQT_MAJOR=6 -DQT_SUFFIX=-qt6 -P run.cmake
# (PACKAGE_NAME lpcserver, QT_MAJOR 5 and no QT_SUFFIX for a Qt 5 build.)
if(QT_MAJOR STREQUAL "5")
  set(other_qt 6)
else()
  set(other_qt 5)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

# A program or library of this build runs on its own Qt only, and on the
# lpcserver library of the same build; with a suffix, whatever links Qt
# carries it in its name so that the other build's files don't collide.
function(check_elf file require_suffix)
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    return()
  endif()
  execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "readelf failed on '${file}'")
  endif()
  get_filename_component(name "${file}" NAME)
  if(dynamic MATCHES "NEEDED[^\n]*\\[libQt${other_qt}")
    message(FATAL_ERROR "${name} links Qt ${other_qt} in a Qt ${QT_MAJOR} build")
  endif()
  if(dynamic MATCHES "NEEDED[^\n]*\\[liblpcserver" AND
     NOT dynamic MATCHES "NEEDED[^\n]*\\[lib${PACKAGE_NAME}\\.so\\.")
    message(FATAL_ERROR "${name} links another build's lpcserver library")
  endif()
  if(require_suffix AND QT_SUFFIX AND dynamic MATCHES "NEEDED[^\n]*\\[libQt"
     AND NOT name MATCHES "${QT_SUFFIX}")
    message(FATAL_ERROR "${name} links Qt but lacks '${QT_SUFFIX}' in its name")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
# The hosts run here make their sockets in a short folder of their own: a
# local socket's path holds at most 107 bytes, which a deep TMPDIR would
# leave no room in.
set(socket_base "$ENV{TMPDIR}")
string(LENGTH "${socket_base}" socket_base_length)
if(socket_base STREQUAL "" OR socket_base_length GREATER 40)
  set(socket_base /tmp)
endif()
string(RANDOM LENGTH 8 socket_suffix)
set(ENV{TMPDIR} "${socket_base}/lpc-package-${socket_suffix}")
file(MAKE_DIRECTORY "$ENV{TMPDIR}")
install_build("${WORK_DIR}/prefix")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
                        "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" "-DLPC_PACKAGE=${PACKAGE_NAME}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/build" RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
# lpchost's manual page sits beside the tool, under the tool's name.
foreach(file "bin/lpchost${QT_SUFFIX}" "share/man/man1/lpchost${QT_SUFFIX}.1")
  if(NOT EXISTS "${WORK_DIR}/prefix/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE installed "${WORK_DIR}/prefix/*")
foreach(file IN LISTS installed)
  check_elf("${file}" TRUE)
  if(file MATCHES "/lib[^/]*/cmake/" AND NOT file MATCHES "/lib[^/]*/cmake/${PACKAGE_NAME}/[^/]+$")
    message(FATAL_ERROR "package file outside lib/cmake/${PACKAGE_NAME}: ${file}")
  endif()
endforeach()
foreach(host plain_host qt_host)
  check_elf("${WORK_DIR}/build/${host}" FALSE)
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
file(GLOB library "${WORK_DIR}/prefix/lib*/lib${PACKAGE_NAME}.so.*.*.*")
execute_process(COMMAND nm -D --defined-only -C ${library} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(rc OR NOT symbols)
  message(FATAL_ERROR "nm failed on '${library}'")
endif()
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
foreach(line IN LISTS symbols)
  if(NOT line MATCHES " T lpcserver::(Init|Uninit|StartListen|StopListen|Send|SendEx|Reply|Notify|SetInvokeCallBack|GetLPCLastError|SetTrafficTap|GetComponentFailure|SetComponentsInOwnProcessGroup|SetSpinWait|GetSpinWait|ErrorText|MayWaitForBus|SetStaleInstanceSweep|EnableControl|ControlSocketPath)(\\[abi:cxx11\\])?\\(")
    message(FATAL_ERROR "unexpected exported symbol: ${line}")
  endif()
endforeach()

# An unknown component fails the find, and says why.
file(WRITE "${WORK_DIR}/unknown/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.16)\nproject(unknown LANGUAGES CXX)\n"
  "find_package(${PACKAGE_NAME} 0.1 REQUIRED COMPONENTS lpcserver nosuch)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/unknown" -B "${WORK_DIR}/unknown/build"
                        -G Ninja "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc OR NOT err MATCHES "${PACKAGE_NAME} has no component \"nosuch\"")
  message(FATAL_ERROR "an unknown component was not refused clearly (${rc}): ${err}")
endif()

# Without CMake: pkg-config pointed at the prefix builds a host and a
# component, and the host runs.
file(GLOB_RECURSE pc_files "${WORK_DIR}/prefix/*/pkgconfig/lpccomponent.pc")
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
foreach(module ${PACKAGE_NAME} lpccomponent)
  execute_process(COMMAND pkg-config --cflags --libs ${module} OUTPUT_VARIABLE flags_${module}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc)
    message(FATAL_ERROR "pkg-config ${module} failed: ${err}")
  endif()
  separate_arguments(flags_${module} UNIX_COMMAND "${flags_${module}}")
endforeach()
execute_process(COMMAND pkg-config --variable=libdir ${PACKAGE_NAME} OUTPUT_VARIABLE libdir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(program plain_host:${PACKAGE_NAME} component:lpccomponent)
  string(REPLACE ":" ";" parts "${program}")
  list(GET parts 0 name)
  list(GET parts 1 module)
  execute_process(COMMAND c++ -std=c++17 "${SOURCE_DIR}/${name}.cpp" ${flags_${module}}
                          "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/pc_${name}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "building ${name} with pkg-config's flags failed: ${err}")
  endif()
endforeach()
execute_process(COMMAND "${WORK_DIR}/pc_plain_host" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "the pkg-config host failed (${rc}): ${out} ${err}")
endif()

# The C++ SDK links nothing beyond the standard library.
file(GLOB sdk_library "${WORK_DIR}/prefix/lib*/liblpccomponent.so.*.*.*"
     "${WORK_DIR}/prefix/lib*/*/liblpccomponent.so.*.*.*")
execute_process(COMMAND readelf -d ${sdk_library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
string(REGEX MATCHALL "NEEDED[^\n]*\\[[^]]+\\]" needed "${dynamic}")
if(rc OR NOT needed)
  message(FATAL_ERROR "readelf failed on '${sdk_library}'")
endif()
require_all_match(needed "\\[(libstdc\\+\\+|libm|libgcc_s|libc|ld-linux[^.]*)\\.so"
                  "liblpccomponent needs more than the standard library")

# The Python SDK imports from where it was installed, and the Python
# example is installed as a program.
file(GLOB_RECURSE python_init "${WORK_DIR}/prefix/__init__.py")
list(FILTER python_init INCLUDE REGEX "/lpccomponent/__init__\\.py$")
get_filename_component(python_dir "${python_init}" DIRECTORY)
get_filename_component(python_dir "${python_dir}" DIRECTORY)
set(ENV{PYTHONPATH} "${python_dir}")
execute_process(COMMAND python3 -c "import lpccomponent; lpccomponent.Component()"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "lpccomponent does not import from '${python_dir}': ${err}")
endif()
execute_process(COMMAND test -x
                        "${WORK_DIR}/prefix/libexec/lpcserver/examples/lpc-example-stats.py"
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the Python example is not installed as a program")
endif()
file(REMOVE_RECURSE "${WORK_DIR}" "$ENV{TMPDIR}")
