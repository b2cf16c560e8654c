# What run.cmake and run_windows.cmake both do.

# Installs the build under test (BUILD_DIR) into `prefix`.
function(install_build prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc)
    message(FATAL_ERROR "install failed: ${rc}")
  endif()
endfunction()

# Fails with "`failure`: ENTRY" at the first entry of the list named
# `list_name` that `allowed` doesn't match.
function(require_all_match list_name allowed failure)
  foreach(entry IN LISTS ${list_name})
    if(NOT entry MATCHES "${allowed}")
      message(FATAL_ERROR "${failure}: ${entry}")
    endif()
  endforeach()
endfunction()
