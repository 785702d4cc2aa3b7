# Makes the Windows zip with CPack and checks what it holds: the programs,
# the DLL, its import library, the header, the CMake package, the licence,
# the README and the manual pages (as text too where MANUAL_TEXT says groff
# made them); and that the programs need no DLL but the blend library and
# the system's. Expects CPACK, OBJDUMP, SHARED (the DLL, else the static
# library), MANUAL_TEXT, BUILD_DIR and WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CPACK} -G ZIP -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)
file(GLOB zips ${WORK_DIR}/*.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} zips: ${zips}")
endif()
file(ARCHIVE_EXTRACT INPUT ${zips} DESTINATION ${WORK_DIR}/unpacked)
file(GLOB top ${WORK_DIR}/unpacked/*)
if(SHARED)
  set(library bin/libnormweave_blend.dll lib/libnormweave_blend.dll.a)
else()
  set(library lib/libnormweave_blend.a)
endif()
set(manual_texts "")
if(MANUAL_TEXT)
  set(manual_texts normweave.txt normweave-batch.txt)
endif()
foreach(entry bin/normweave.exe bin/normweave-batch.exe ${library}
              include/normweave/blend.h lib/cmake/normweave/normweaveConfig.cmake
              lib/cmake/normweave/normweaveTargets.cmake lib/pkgconfig/normweave.pc
              share/man/man1/normweave.1 share/man/man1/normweave-batch.1
              README.txt LICENSE.txt ${manual_texts})
  if(NOT EXISTS ${top}/${entry})
    message(FATAL_ERROR "the zip lacks ${entry}")
  endif()
endforeach()

# The manual pages as text: formatted (the title line, the sections) and
# plain (no escape sequence, no backspace of overstruck bold, no request).
foreach(text ${manual_texts})
  file(READ ${top}/${text} page)
  string(REGEX REPLACE "[.]txt$" "" name "${text}")
  string(TOUPPER "${name}" title)
  if(NOT page MATCHES "^${title}\\(1\\)" OR NOT page MATCHES "\nSYNOPSIS\n")
    message(FATAL_ERROR "${text} is not ${name}(1) as text:\n${page}")
  endif()
  string(ASCII 27 escape)
  string(ASCII 8 backspace)
  if(page MATCHES "[${escape}${backspace}]" OR page MATCHES "\\\\f[BIRP]" OR page MATCHES "\n[.]TH")
    message(FATAL_ERROR "${text} holds formatting, not plain text")
  endif()
endforeach()
if(NOT MANUAL_TEXT)
  message("no groff where the zip was built: its manual pages are the groff sources only")
endif()

# The system's own DLLs, which every Windows has.
set(system "^(KERNEL32|msvcrt|SHELL32|USER32|ADVAPI32|ucrtbase|api-ms-win-.*)\\.dll$")
file(GLOB programs ${top}/bin/*.exe ${top}/bin/*.dll)
foreach(program ${programs})
  run(${OBJDUMP} -p ${program})
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${out}")
  foreach(name ${names})
    string(REPLACE "DLL Name: " "" name "${name}")
    if(NOT name MATCHES "${system}" AND NOT name STREQUAL "libnormweave_blend.dll")
      message(FATAL_ERROR "${program} needs ${name}, which the zip does not hold")
    endif()
  endforeach()
endforeach()
message("the zip holds everything, its programs need only the system's DLLs and the library")
file(REMOVE_RECURSE ${WORK_DIR})
