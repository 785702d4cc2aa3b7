# A Windows zip of everything that is installed: `cpack -G ZIP` in the build
# directory, or the windows workflow preset's package step. The programs,
# the DLL and its import library, the header, the CMake package and the
# pkg-config file keep the install's layout; a text README and the licence
# lie at the top.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/windows/README.txt DESTINATION . COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT tool)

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
