# The build's MSVC side, configured here without cl: clang-cl stands in for
# it (cl's command line, CMake's MSVC variables), and the generated build
# files are checked, not run. Catches GCC options in cl's command lines,
# import library names, and what a multi-config generator (Visual Studio's
# folders per configuration) can't generate.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCLANG_CL=... -DQT_PREFIX=... -DQT_MAJOR=5
#         [-DGTEST_SOURCE_DIR=...] -P configure.cmake
# There is no Windows C library for cl here, nor a Qt built by it: the
# compiler is taken as working and C++17 as known, and the MinGW build's Qt
# stands in (its targets name .a files as import libraries; nothing links).
# Without GoogleTest's sources the tests are left out.
file(REMOVE_RECURSE "${WORK_DIR}")
set(tests OFF)
if(GTEST_SOURCE_DIR AND EXISTS "${GTEST_SOURCE_DIR}/CMakeLists.txt")
  set(tests ON)
endif()
file(WRITE "${WORK_DIR}/clang-cl.cmake" "
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER \"${CLANG_CL}\")
set(CMAKE_CXX_COMPILER \"${CLANG_CL}\")
set(CMAKE_LINKER \"${CLANG_CL}\")
set(CMAKE_AR \"${CLANG_CL}\")
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_CXX_COMPILER_WORKS ON)
set(CMAKE_SIZEOF_VOID_P 8)
set(CMAKE_CXX_STANDARD_COMPUTED_DEFAULT 14)
set(CMAKE_CXX_COMPILE_FEATURES cxx_std_98 cxx_std_11 cxx_std_14 cxx_std_17 cxx_decltype)
foreach(std 98 11 14 17)
  set(CMAKE_CXX\${std}_COMPILE_FEATURES cxx_std_\${std})
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build"
                        -G "Ninja Multi-Config" -Wno-dev
                        "-DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/clang-cl.cmake"
                        "-DCMAKE_PREFIX_PATH=${QT_PREFIX}" "-DLPC_QT_MAJOR=${QT_MAJOR}"
                        -DLPC_WERROR=ON -DLPC_LOG_BACKEND=stderr "-DLPC_BUILD_TESTS=${tests}"
                        "-DLPC_GTEST_SOURCE_DIR=${GTEST_SOURCE_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "configuring for cl failed: ${rc}\n${out}\n${err}")
endif()
foreach(config Debug Release)
  file(READ "${WORK_DIR}/build/CMakeFiles/impl-${config}.ninja" ninja)
  foreach(option /W4 /WX /permissive- /utf-8 /Zc:__cplusplus -DNOMINMAX -DWIN32_LEAN_AND_MEAN)
    string(FIND "${ninja}" " ${option} " at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${config}: cl is not given ${option}")
    endif()
  endforeach()
  foreach(option -Wall -Wextra -Werror -Wl, -fmacro-prefix-map -fvisibility -pthread)
    string(FIND "${ninja}" " ${option}" at)
    if(NOT at EQUAL -1)
      string(SUBSTRING "${ninja}" ${at} 120 context)
      message(FATAL_ERROR "${config}: a GCC option reaches cl or its linker: ${context}")
    endif()
  endforeach()
  # Each configuration's programs in a folder of their own, the example
  # manifest beside them.
  if(NOT EXISTS "${WORK_DIR}/build/examples/${config}/manifest.json")
    message(FATAL_ERROR "no examples/${config}/manifest.json")
  endif()
endforeach()
# What an MSVC consumer's package names: lpcserver.lib, lpcserverd.lib in Debug.
file(GLOB exports "${WORK_DIR}/build/CMakeFiles/Export/*/lpcserverTargets-*.cmake")
set(implibs "")
foreach(file IN LISTS exports)
  file(STRINGS "${file}" lines REGEX "IMPORTED_IMPLIB_")
  list(APPEND implibs ${lines})
endforeach()
foreach(expected "IMPORTED_IMPLIB_RELEASE \"\${_IMPORT_PREFIX}/lib/lpcserver.lib\""
                 "IMPORTED_IMPLIB_DEBUG \"\${_IMPORT_PREFIX}/lib/lpcserverd.lib\""
                 "IMPORTED_IMPLIB_RELEASE \"\${_IMPORT_PREFIX}/lib/lpccomponent.lib\""
                 "IMPORTED_IMPLIB_DEBUG \"\${_IMPORT_PREFIX}/lib/lpccomponentd.lib\"")
  string(FIND "${implibs}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package does not name ${expected}; it has: ${implibs}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
