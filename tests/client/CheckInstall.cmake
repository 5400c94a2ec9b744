# Installs the DRAL component into a scratch prefix and builds a C application against it with
# pkg-config, as an application developer would; the application finds the installed library
# without LD_LIBRARY_PATH. With COMPONENTS_SOURCE, the component library is checked the same way
# with a C++ application.
set(prefix ${WORK_DIR}/prefix)

function(expect_installed)
  foreach(f ${ARGN})
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endfunction()

# Builds `source` into `app` with the flags pkg-config gives for `package`; the application must
# load `library` from the install.
function(expect_application package library app)
  execute_process(COMMAND pkg-config --cflags --libs ${package}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${package}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${ARGN} ${flags} -o ${WORK_DIR}/${app} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${app} did not build with: ${flags}")
  endif()
  execute_process(COMMAND ldd ${WORK_DIR}/${app} OUTPUT_VARIABLE libs RESULT_VARIABLE rc)
  string(REPLACE "." "\\." pattern "${library}")
  string(REGEX MATCH "${pattern} => ([^ \t\n]+)" found "${libs}")
  set(found_path "${CMAKE_MATCH_1}")
  if(found_path)
    file(REAL_PATH "${found_path}" found_path)
  endif()
  file(REAL_PATH "${prefix}/${LIBDIR}/${library}" installed)
  if(NOT rc EQUAL 0 OR NOT found_path STREQUAL installed)
    message(FATAL_ERROR "${app} does not find the installed ${library}:\n${libs}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    --component DRAL
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)

expect_installed(include/DRAL.h ${LIBDIR}/libDRAL.so ${LIBDIR}/pkgconfig/dral.pc)
expect_application(dral libDRAL.so app
  ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror ${SOURCE})

if(COMPONENTS_SOURCE)
  expect_installed(include/components/Led.h include/components/HyperLink.h
    include/classlib/ui/Controls.h ${LIBDIR}/libDRALComponents.so
    ${LIBDIR}/pkgconfig/dral-components.pc)
  # Qt wants position-independent code from its users.
  expect_application(dral-components libDRALComponents.so form-app
    ${CXX} -std=c++20 -fPIC -Wall -Wextra -Werror ${COMPONENTS_SOURCE})
endif()
