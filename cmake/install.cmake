# Installing the game like any other desktop program, and the Debian package.
#
# The game finds images/ and media/ in its working directory, so they go to
# share/meldra-tarvok/ and the desktop entry starts the game there (Path=).
include(GNUInstallDirs)

set(MELDRA_DATA_DIR ${CMAKE_INSTALL_DATADIR}/meldra-tarvok)

install(TARGETS meldra-tarvok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/images ${PROJECT_SOURCE_DIR}/media
        DESTINATION ${MELDRA_DATA_DIR})
foreach(size 48x48 256x256)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/hicolor/${size}/apps/meldra-tarvok.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/packaging/meldra-tarvok.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/meldra-tarvok.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/meldra-tarvok.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The desktop entry holds absolute paths, so it is written when installing,
# for the prefix given then (cmake --install --prefix, or /usr in the package).
install(CODE "
set(meldra_desktop_in [[${PROJECT_SOURCE_DIR}/packaging/meldra-tarvok.desktop.in]])
set(meldra_desktop_stage [[${PROJECT_BINARY_DIR}/packaging]])
set(meldra_bindir [[${CMAKE_INSTALL_BINDIR}]])
set(meldra_datadir [[${CMAKE_INSTALL_DATADIR}]])
set(meldra_gamedir [[${MELDRA_DATA_DIR}]])
set(meldra_program [[$<TARGET_FILE_NAME:meldra-tarvok>]])
")
install(CODE [[
foreach(var meldra_bindir meldra_datadir meldra_gamedir)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(exec "${meldra_bindir}/${meldra_program}")
# Exec= is a command line: a path with blanks or other special characters
# is quoted, and a percent sign would start a field code.
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[^A-Za-z0-9_./+,:@%=-]")
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# Both values are desktop-entry strings, where a backslash is doubled.
string(REPLACE "\\" "\\\\" MELDRA_DESKTOP_EXEC "${exec}")
string(REPLACE "\\" "\\\\" MELDRA_DESKTOP_PATH "${meldra_gamedir}")
# A staging folder of its own for each prefix, so that installs to
# different places at the same time cannot mix.
string(MD5 stage "${CMAKE_INSTALL_PREFIX}")
set(stage "${meldra_desktop_stage}/desktop-${stage}")
configure_file("${meldra_desktop_in}" "${stage}/meldra-tarvok.desktop" @ONLY)
file(INSTALL DESTINATION "${meldra_datadir}/applications" TYPE FILE
     FILES "${stage}/meldra-tarvok.desktop")
file(REMOVE_RECURSE "${stage}")
]])

# cpack -G DEB in the build folder: meldra-tarvok_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME meldra-tarvok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Meldra-Tarvok developers")
set(CPACK_PACKAGE_CONTACT "Meldra-Tarvok developers <dev@meldra-tarvok.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "arcade game: shoot the alien ships before they land")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Five alien ships march down a starfield towards the navy line at the\n"
    "bottom. The player steers a ship left and right and shoots them before\n"
    "they reach it. Ten levels, each faster and worth more points per hit.\n"
    "The texts in the game are German.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Found through fontconfig at run time, so no library names it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-liberation)
include(CPack)
