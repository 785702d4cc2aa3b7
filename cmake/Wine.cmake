# Runs the Windows programs of a cross build under wine: CMake's test
# commands and GoogleTest's test discovery go through the emulator. The wine
# prefix lives in the build folder, made once at configure time (wineboot's
# first start takes a while), and wine's debug channels are off.
find_program(NORMWEAVE_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
             DOC "wine, to run the cross-built tests")
if(NOT NORMWEAVE_WINE)
  message(STATUS "wine not found: the cross-built tests cannot run here")
  return()
endif()
set(NORMWEAVE_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
# Programs outside the tool's folder find the blend DLL through WINEPATH.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${NORMWEAVE_WINEPREFIX}
    WINEDEBUG=-all WINEPATH=Z:${CMAKE_BINARY_DIR} ${NORMWEAVE_WINE})
if(NOT EXISTS ${NORMWEAVE_WINEPREFIX}/system.reg)
  message(STATUS "Making the wine prefix ${NORMWEAVE_WINEPREFIX}")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init OUTPUT_QUIET
                  ERROR_QUIET)
endif()
