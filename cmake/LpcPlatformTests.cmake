# Tests that need a facility one system lacks. On the other system each is
# still listed by ctest, not built, and shown as "Not Run (Disabled)" with
# the label "linux-only" and its reason in the property
# LPC_SKIP_REASON (`ctest --print-labels`, `ctest -L linux-only -N -V`).
set(LPC_LINUX_ONLY_TESTS
  "tst_Platform=the Linux platform layer (/proc, pidfds, SIGCHLD); tst_WindowsPlatform covers Windows"
  "tst_SocketPathRule=where a Unix-domain socket's file goes (TMPDIR)"
  "tst_PythonSdk=Python components (no Windows Python here)"
  "python_sdk=no Windows Python here"
  "doc_examples=the driver builds and runs the documents' programs with the host's tools"
  "package_consumer=readelf, nm, pkg-config and Python checks of a Linux install; package_consumer_windows is its Windows counterpart"
  "tst_Api_deep_tmpdir=a pipe's name does not depend on TMPDIR"
  "tst_ApiOwnThread_deep_tmpdir=a pipe's name does not depend on TMPDIR"
  "tst_Bus_deep_tmpdir=a pipe's name does not depend on TMPDIR"
  "tst_PythonSdk_deep_tmpdir=a pipe's name does not depend on TMPDIR"
  "tst_Control_deep_tmpdir=a pipe's name does not depend on TMPDIR"
  "tst_SocketPathRule_deep_tmpdir=a pipe's name does not depend on TMPDIR")
if(NOT CMAKE_CROSSCOMPILING)
  # The cross build runs it with the build machine's Python; a native one
  # would run Windows' Python, and the Python SDK speaks Unix-domain sockets.
  list(APPEND LPC_LINUX_ONLY_TESTS "python_sdk_deep_tmpdir=the Python SDK needs Unix-domain sockets")
endif()

# The reason `name` can't run on this system, or "".
function(lpc_skip_reason name out)
  set(reason "")
  if(WIN32)
    foreach(entry IN LISTS LPC_LINUX_ONLY_TESTS)
      string(FIND "${entry}" "=" at)
      string(SUBSTRING "${entry}" 0 ${at} entry_name)
      if(entry_name STREQUAL name)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${entry}" ${at} -1 reason)
      endif()
    endforeach()
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

# Lists the test as skipped here, with its reason. True when it was.
function(lpc_add_skipped_test name out)
  lpc_skip_reason(${name} reason)
  if(reason STREQUAL "")
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped on this system: ${reason}")
  set_tests_properties(${name} PROPERTIES DISABLED TRUE LABELS linux-only
    LPC_SKIP_REASON "${reason}")
  set(${out} TRUE PARENT_SCOPE)
endfunction()
