# The installed layout on Windows, flat, so that BASE is the programs' own folder:
#   <Program Files>\CubeLathe Dara\cubelathe-dara.exe, cubelathe-dara-server.exe
#                                  static\, appicon\{icon_512.png,cubelathe-dara.ico}
#                                  bin\          empty: the place for a copy of adb.exe
#                                  licenses\     the terms of the libraries linked in
# and its installer, `cpack -G NSIS`: cubelathe-dara-<version>-win64.exe, with a Start-menu
# shortcut and an uninstaller. Read by packaging/CMakeLists.txt.

set(DARA_ICON ${PROJECT_SOURCE_DIR}/appicon/icon_512.png)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/pusher/static/ DESTINATION static)
install(FILES ${DARA_ICON} DESTINATION appicon)
install(DIRECTORY DESTINATION bin)
install(DIRECTORY ${DARA_MINGW_SYSROOT}/share/licenses/ DESTINATION licenses)

# The shortcut's and the installer's icon, made from the one 512 px image.
find_program(DARA_IMAGEMAGICK NAMES magick convert-im6.q16 convert REQUIRED)
set(DARA_ICO ${CMAKE_CURRENT_BINARY_DIR}/cubelathe-dara.ico)
add_custom_command(OUTPUT ${DARA_ICO}
  COMMAND ${DARA_IMAGEMAGICK} ${DARA_ICON} -strip -define icon:auto-resize=256,64,48,32,24,16
    ${DARA_ICO}
  DEPENDS ${DARA_ICON}
  COMMENT "Windows icon"
  VERBATIM)
add_custom_target(dara_windows_icon ALL DEPENDS ${DARA_ICO})
install(FILES ${DARA_ICO} DESTINATION appicon)

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME cubelathe-dara)
set(CPACK_PACKAGE_VENDOR "CubeLathe")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "install custom Beat Saber song maps onto a Meta Quest headset")
set(CPACK_PACKAGE_FILE_NAME cubelathe-dara-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY "CubeLathe Dara")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "CubeLathe Dara")
set(CPACK_NSIS_PACKAGE_NAME "CubeLathe Dara")
set(CPACK_NSIS_DISPLAY_NAME "CubeLathe Dara")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# A 64-bit installer (Debian's NSIS has the amd64 stubs): it sees the 64-bit Program Files and
# registry as they are, and runs where Windows runs no 32-bit programs.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_MUI_ICON ${DARA_ICO})
set(CPACK_NSIS_MUI_UNIICON ${DARA_ICO})
set(CPACK_NSIS_INSTALLED_ICON_NAME cubelathe-dara.exe)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/packaging/windows-license.txt)
set(CPACK_STRIP_FILES ON)
# NSIS writes the shortcut itself: CPack's own would look for the program under bin\.
set(CPACK_NSIS_CREATE_ICONS_EXTRA
  "CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\CubeLathe Dara.lnk' '$INSTDIR\\\\cubelathe-dara.exe' '' '$INSTDIR\\\\appicon\\\\cubelathe-dara.ico'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\\\$MUI_TEMP\\\\CubeLathe Dara.lnk'")
include(CPack)
