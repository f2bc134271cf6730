# Run by CTest: cmake -DBUILD_DIR=... -DPREFIX=... -P install_layout.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL "bin/kavel;share/man/man1/kavel.1")
  message(FATAL_ERROR "installed files: ${installed}")
endif()

execute_process(COMMAND ${PREFIX}/bin/kavel --version RESULT_VARIABLE status OUTPUT_VARIABLE version)
if(NOT status EQUAL 0 OR NOT version MATCHES "kavel version [0-9]")
  message(FATAL_ERROR "installed kavel --version: ${status} ${version}")
endif()

set(page ${PREFIX}/share/man/man1/kavel.1)
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} --warnings -l ${page}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man --warnings -l kavel.1: ${status}\n${warnings}")
  endif()
endif()

# Every option of the program has an entry (named on the line after a .TP).
file(READ ${page} text)
foreach(option "\\\\-v" "\\\\-b" "\\\\-m0" "\\\\-m1" "\\\\-m2" "\\\\-d0" "\\\\-d1" "\\\\-t" "\\\\-f" "\\\\-q" "\\\\-x" "\\\\-s" "\\\\-j"
               "\\\\-\\\\-help" "\\\\-\\\\-version"
               "\\\\-\\\\-aspect")
  if(NOT text MATCHES "\\.TP\n\\.B[IR]? [^\n]*${option}")
    message(FATAL_ERROR "the man page has no entry for ${option}")
  endif()
endforeach()
foreach(section "OPTIONS" "INPUT" "CONTROL FILE" "MATRIX FILES" "DIAGNOSTICS" "EXIT STATUS" "EXAMPLES")
  if(NOT text MATCHES "\n\\.SH ${section}\n")
    message(FATAL_ERROR "the man page has no section ${section}")
  endif()
endforeach()
