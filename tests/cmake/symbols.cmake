# Fails when the blend library defines a global symbol outside normweave::.
# Weak instantiations of the standard library's templates (and the
# compiler's DW.ref helpers) are allowed in the archive: every C++ object
# carries them and the linker merges them. The shared library must export
# nothing but normweave:: symbols (a DLL's export table is read with
# objdump). Expects NM, OBJDUMP, LIBRARY and TYPE, and COFF for a Windows
# archive.
if(LIBRARY MATCHES "\\.dll$")
  # A DLL's exports, from its export table, in nm's form.
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE table
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIBRARY}: ${err}")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [^\n]+\n)+" table
               "${table}")
  string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" exports "${table}")
  set(out "")
  foreach(export IN LISTS exports)
    string(REGEX REPLACE "^\t\\[ *[0-9]+\\] " "0 T " export "${export}")
    string(APPEND out "${export}\n")
  endforeach()
else()
  if(TYPE STREQUAL "SHARED_LIBRARY")
    set(options -D --defined-only)
  else()
    set(options -g --defined-only)
  endif()
  execute_process(COMMAND ${NM} ${options} ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
  endif()
endif()

# Mangled names: N9normweave is the namespace, after an optional special
# prefix (vtable, typeinfo, guard variable, local static), and in a sanitizer
# build after AddressSanitizer's marker for the global it instruments.
set(ours "^(__odr_asan\\.)?_Z(TV|TI|TS|GV|Z)?NK?9normweave")
# std:: is St, or one of the abbreviations Sa, Sb, Ss, Si, So, Sd; the
# placement forms of operator new and delete are inline in <new>.
set(std "^(_Z(TV|TI|TS|GV)?(S[tabsiod]|NK?S[tabsiod]|NK?9__gnu_cxx)|_Z(nw|na|dl|da)|DW\\.ref\\.)")
string(REPLACE "\n" ";" lines "${out}")
set(count 0)
set(bad "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f]* *([A-Za-z]) (.+)$")
    continue()
  endif()
  set(kind ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  math(EXPR count "${count} + 1")
  set(weak "^[VWu]$")
  if(COFF)
    # A Windows archive: MinGW's .refptr. entries point at the symbol they
    # name, and the standard library's instantiations are COMDAT sections
    # (the linker keeps one), which nm lists as plain code and data; libgcc's
    # processor model is what __builtin_cpu_supports reads.
    string(REGEX REPLACE "^\\.refptr\\." "" name "${name}")
    set(weak "^[VWuTR]$")
    if(name STREQUAL "__cpu_model")
      continue()
    endif()
  endif()
  if(name MATCHES "${ours}")
    continue()
  endif()
  if(NOT TYPE STREQUAL "SHARED_LIBRARY" AND kind MATCHES "${weak}" AND name MATCHES "${std}")
    continue()
  endif()
  string(APPEND bad "  ${kind} ${name}\n")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "nm listed no symbols in ${LIBRARY}:\n${out}")
endif()
if(bad)
  message(FATAL_ERROR "${LIBRARY} defines global symbols outside normweave::\n${bad}")
endif()
message("${count} global symbols, all in normweave:: or weak standard-library instantiations")
