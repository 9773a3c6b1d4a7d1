# Installing the game like any other desktop program, and the Debian package.
#
# Debian's layout for games: the game program in lib/games/meldra-tarvok/,
# its pictures and sounds in share/games/meldra-tarvok/, and the command a
# player types, a small launcher that starts the program in that data folder
# (the game finds images/ and media/ in the folder it is started in), in
# games/ -- where the system's prefixes have it on the PATH (/usr/games,
# /usr/local/games) -- and in bin/ under any other prefix (~/.local/bin).
# The desktop entry starts the launcher too.
include(GNUInstallDirs)

set(MELDRA_DATA_DIR ${CMAKE_INSTALL_DATADIR}/games/meldra-tarvok)
set(MELDRA_PROGRAM_DIR lib/games/meldra-tarvok)

install(TARGETS meldra-tarvok RUNTIME DESTINATION ${MELDRA_PROGRAM_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/images ${PROJECT_SOURCE_DIR}/media
        DESTINATION ${MELDRA_DATA_DIR})
foreach(size 16x16 32x32 48x48 256x256)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/hicolor/${size}/apps/meldra-tarvok.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/packaging/meldra-tarvok.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/meldra-tarvok.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/meldra-tarvok.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page and the change log, compressed as Debian keeps them (no
# name or time in the gzip header, so the same sources give the same bytes).
find_program(GZIP gzip REQUIRED)
set(MELDRA_MANPAGE ${PROJECT_BINARY_DIR}/packaging/meldra-tarvok.6.gz)
set(MELDRA_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${MELDRA_MANPAGE} ${MELDRA_CHANGELOG}
  COMMAND sh -c "\"$1\" -9n <\"$2\" >\"$3\" && \"$1\" -9n <\"$4\" >\"$5\"" sh
          ${GZIP} ${PROJECT_SOURCE_DIR}/packaging/meldra-tarvok.6 ${MELDRA_MANPAGE}
          ${PROJECT_SOURCE_DIR}/packaging/changelog ${MELDRA_CHANGELOG}
  DEPENDS packaging/meldra-tarvok.6 packaging/changelog
  COMMENT "Compressing the manual page and the change log"
  VERBATIM)
add_custom_target(meldra_docs ALL DEPENDS ${MELDRA_MANPAGE} ${MELDRA_CHANGELOG})
install(FILES ${MELDRA_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright)
install(FILES ${MELDRA_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The launcher and the desktop entry hold absolute paths, so they are
# written when installing, for the prefix given then (cmake --install
# --prefix, or /usr in the package).
install(CODE "
set(meldra_launcher_in [[${PROJECT_SOURCE_DIR}/packaging/meldra-tarvok.sh.in]])
set(meldra_desktop_in [[${PROJECT_SOURCE_DIR}/packaging/meldra-tarvok.desktop.in]])
set(meldra_stage [[${PROJECT_BINARY_DIR}/packaging]])
set(meldra_datadir [[${CMAKE_INSTALL_DATADIR}]])
set(meldra_gamedir [[${MELDRA_DATA_DIR}]])
set(meldra_programdir [[${MELDRA_PROGRAM_DIR}]])
set(meldra_program [[$<TARGET_FILE_NAME:meldra-tarvok>]])
")
install(CODE [[
foreach(var meldra_datadir meldra_gamedir meldra_programdir)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(meldra_commanddir "${CMAKE_INSTALL_PREFIX}/games")
else()
  set(meldra_commanddir "${CMAKE_INSTALL_PREFIX}/bin")
endif()
string(REGEX REPLACE "/+$" "" meldra_commanddir "${meldra_commanddir}")
string(REGEX REPLACE "//+" "/" meldra_commanddir "${meldra_commanddir}")
# A staging folder of its own for each prefix, so that installs to
# different places at the same time cannot mix.
string(MD5 stage "${CMAKE_INSTALL_PREFIX}")
set(stage "${meldra_stage}/install-${stage}")

# The launcher: the paths in single quotes, a quote in them as '''.
string(REPLACE "'" "'\\''" MELDRA_SH_GAMEDIR "${meldra_gamedir}")
string(REPLACE "'" "'\\''" MELDRA_SH_PROGRAM "${meldra_programdir}/${meldra_program}")
set(MELDRA_SH_GAMEDIR "'${MELDRA_SH_GAMEDIR}'")
set(MELDRA_SH_PROGRAM "'${MELDRA_SH_PROGRAM}'")
configure_file("${meldra_launcher_in}" "${stage}/meldra-tarvok" @ONLY)
file(INSTALL DESTINATION "${meldra_commanddir}" TYPE PROGRAM FILES "${stage}/meldra-tarvok")

set(exec "${meldra_commanddir}/meldra-tarvok")
# Exec= is a command line: a path with blanks or other special characters
# is quoted, and a percent sign would start a field code.
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[^A-Za-z0-9_./+,:@%=-]")
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# A desktop-entry string, where a backslash is doubled.
string(REPLACE "\\" "\\\\" MELDRA_DESKTOP_EXEC "${exec}")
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
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Found through fontconfig at run time, so no library names it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-liberation)
# One package of what `cmake --install` installs: not the score service's
# component (cmake/scores_package.cmake, a package of its own).
set(CPACK_MONOLITHIC_INSTALL ON)
include(CPack)
