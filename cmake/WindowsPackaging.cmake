# A Windows zip of everything that is installed: `cpack -G ZIP` in the build
# directory, or the windows workflow preset's package step. The programs,
# the DLL and its import library, the header, the CMake package and the
# pkg-config file keep the install's layout; a text README, the licence and
# the manual pages as text lie at the top.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/windows/README.txt DESTINATION . COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT tool)

# The manual pages as plain UTF-8 text beside them, for a system without
# man: formatted at build time where groff is, without bold, underlining or
# escape sequences.
find_program(NORMWEAVE_GROFF groff)
if(NORMWEAVE_GROFF)
  set(normweave_manual_texts "")
  foreach(page normweave normweave-batch)
    set(text ${PROJECT_BINARY_DIR}/manual/${page}.txt)
    add_custom_command(OUTPUT ${text}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/manual
                       COMMAND ${NORMWEAVE_GROFF} -man -Tutf8 -P-cbou
                               ${PROJECT_SOURCE_DIR}/docs/${page}.1 > ${text}
                       DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}.1 VERBATIM)
    list(APPEND normweave_manual_texts ${text})
  endforeach()
  add_custom_target(normweave_manual_text ALL DEPENDS ${normweave_manual_texts})
  install(FILES ${normweave_manual_texts} DESTINATION . COMPONENT tool)
else()
  message(STATUS "groff not found: the Windows zip holds the manual pages as groff sources only")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME normweave)
set(CPACK_PACKAGE_VENDOR "the normweave developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "merge a height map into a tangent-space normal map")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_SYSTEM_NAME windows-x86)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_STRIP_FILES ON)
include(CPack)
