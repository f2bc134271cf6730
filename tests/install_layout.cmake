# Run by CTest: cmake -DBUILD_DIR=... -DPREFIX=... -P install_layout.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected "bin/kavel;include/kavel.h;lib/libkavel.a;lib/libkavel.so;lib/libkavel.so.1;lib/libkavel.so.1.0.0;lib/pkgconfig/kavel.pc")
string(APPEND expected ";share/kavel/archive.ctl;share/kavel/constant_rate.ctl;share/kavel/ibbp.ctl;share/kavel/intra.ctl")
string(APPEND expected ";share/kavel/ip.ctl;share/kavel/vcd.ctl;share/man/man1/kavel.1")
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: ${installed}")
endif()

execute_process(COMMAND ${PREFIX}/bin/kavel --version RESULT_VARIABLE status OUTPUT_VARIABLE version)
if(NOT status EQUAL 0 OR NOT version MATCHES "kavel version [0-9]")
  message(FATAL_ERROR "installed kavel --version: ${status} ${version}")
endif()

# Each preset, run from the prefix, writes the bytes of its long form (as the
# man page gives it) with the installed scheme.
find_program(FFMPEG ffmpeg REQUIRED)
set(clip ${PREFIX}/clip.y4m)
execute_process(COMMAND ${FFMPEG} -loglevel error -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 14
                        -pix_fmt yuv420p ${clip} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make the clip: ${status}")
endif()
set(schemes ${PREFIX}/share/kavel)
foreach(expansion "vcd|--target=vcd;-m2;${schemes}/vcd.ctl" "web|--ts;-b1500;${schemes}/ip.ctl"
                  "archive|-m2;${schemes}/archive.ctl" "fast|-m0;${schemes}/ibbp.ctl")
  string(REPLACE "|" ";" parts "${expansion}")
  list(POP_FRONT parts preset)
  execute_process(COMMAND ${PREFIX}/bin/kavel --preset=${preset} ${clip} ${PREFIX}/${preset}.mpg
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  execute_process(COMMAND ${PREFIX}/bin/kavel ${parts} ${clip} ${PREFIX}/${preset}_long.mpg
                  RESULT_VARIABLE long_status ERROR_VARIABLE long_errors)
  if(NOT status EQUAL 0 OR NOT long_status EQUAL 0)
    message(FATAL_ERROR "--preset=${preset}: ${status} ${errors}; long form ${parts}: ${long_status} ${long_errors}")
  endif()
  file(SIZE ${PREFIX}/${preset}.mpg size)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${PREFIX}/${preset}.mpg ${PREFIX}/${preset}_long.mpg
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0 OR size LESS 1000)
    message(FATAL_ERROR "--preset=${preset} (${size} bytes) differs from ${parts}")
  endif()
  execute_process(COMMAND ${FFMPEG} -loglevel error -err_detect explode -i ${PREFIX}/${preset}.mpg -f null -
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "ffmpeg decoding --preset=${preset}: ${status} ${errors}")
  endif()
endforeach()
file(REMOVE ${clip})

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
foreach(option "\\\\-\\\\-preset" "\\\\-\\\\-progress" "\\\\-\\\\-stats" "\\\\-\\\\-psnr" "\\\\-\\\\-ssim" "\\\\-v" "\\\\-b" "\\\\-m0" "\\\\-m1" "\\\\-m2" "\\\\-d0" "\\\\-d1" "\\\\-t" "\\\\-f" "\\\\-q" "\\\\-x" "\\\\-s" "\\\\-j"
               "\\\\-\\\\-help" "\\\\-\\\\-version"
               "\\\\-\\\\-aspect" "\\\\-\\\\-ts"
               "\\\\-\\\\-audio" "\\\\-\\\\-target")
  if(NOT text MATCHES "\\.TP\n\\.B[IR]? [^\n]*${option}")
    message(FATAL_ERROR "the man page has no entry for ${option}")
  endif()
endforeach()
foreach(section "OPTIONS" "PRESETS" "INPUT" "CONTROL FILE" "MATRIX FILES" "DIAGNOSTICS" "EXIT STATUS" "EXAMPLES")
  if(NOT text MATCHES "\n\\.SH ${section}\n")
    message(FATAL_ERROR "the man page has no section ${section}")
  endif()
endforeach()
