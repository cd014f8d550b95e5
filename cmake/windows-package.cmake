# The Windows package: `cpack -G ZIP` in the windows build makes twinex-VERSION-win64.zip, one
# folder holding twinex.exe, the README and docs/windows.md, the manual page as plain text with CR LF line ends
# (twinex.txt, for Notepad) and an example batch file for a scheduler.
find_program(TWINEX_GROFF groff REQUIRED)
set(TWINEX_MANUAL_TEXT ${CMAKE_BINARY_DIR}/twinex.txt)
add_custom_command(OUTPUT ${TWINEX_MANUAL_TEXT}
  COMMAND ${CMAKE_COMMAND} -DGROFF=${TWINEX_GROFF} -DPAGE=${PROJECT_SOURCE_DIR}/docs/twinex.1
    -DOUT=${TWINEX_MANUAL_TEXT} -P ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/twinex.1 ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake
  COMMENT "The manual page as text")
add_custom_target(twinex_manual_text ALL DEPENDS ${TWINEX_MANUAL_TEXT})

install(TARGETS twinex RUNTIME DESTINATION .)
install(FILES README.md ${TWINEX_MANUAL_TEXT} DESTINATION .)
# The README leads a Windows reader to docs/windows.md: it goes where that link finds it.
install(FILES docs/windows.md DESTINATION docs)
install(FILES examples/twinex.bat DESTINATION examples)

set(CPACK_PACKAGE_NAME twinex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Twinex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME twinex-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
