# The score service's Debian package for a host, beside the game's:
#
#   bash scripts/web.sh                                    # the browser game, build-web/
#   cmake -S . -B build -DMELDRA_WEB_SITE=$PWD/build-web
#   cmake --build build --target meldra-tarvok-scores-package
#   (cd build && cpack --config CPackScoresConfig.cmake)   # meldra-tarvok-scores_1.8_<arch>.deb
#
# (bash scripts/scores_package.sh does all of it.) It needs nothing of the
# game's package: the program in /usr/sbin (a daemon and the commands of the
# server's machine, for root), its own copy of the game's data that the
# verifiers replay with and the browser game it serves at / under
# /usr/share/meldra-tarvok-scores/, the systemd unit in /lib/systemd/system
# with the host's options in /etc/default/meldra-tarvok-scores, and the
# manual page meldra-tarvok-scores(8). Its rules are the component "scores",
# left out of `cmake --install` and of the game's package.

set(MELDRA_WEB_SITE "" CACHE PATH
    "The browser game's folder (scripts/web.sh's build-web/) that the score service's package serves at /")
set(MELDRA_SCORES_SHARE ${CMAKE_INSTALL_DATADIR}/meldra-tarvok-scores)
set(MELDRA_SCORES_DOC ${CMAKE_INSTALL_DATADIR}/doc/meldra-tarvok-scores)

# The program as the package installs it: the build tree's program
# (server/CMakeLists.txt), but without --data it replays with the
# package's copy of the game's data, never with a source tree that is on
# the machine. Only built where the package can be made.
if(MELDRA_WEB_SITE)
  add_executable(meldra-tarvok-scores-package ${PROJECT_SOURCE_DIR}/server/main.cpp
                 ${PROJECT_SOURCE_DIR}/server/default_data.cpp)
  set_target_properties(meldra-tarvok-scores-package PROPERTIES OUTPUT_NAME meldra-tarvok-scores
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/scores-package)
  target_link_libraries(meldra-tarvok-scores-package PRIVATE
    meldra_scores_http meldra_scores_verify meldra_scores_store)
  target_compile_definitions(meldra-tarvok-scores-package PRIVATE MELDRA_VERSION="${PROJECT_VERSION}"
    MELDRA_DATA_DIRS="${CPACK_PACKAGING_INSTALL_PREFIX}/${MELDRA_SCORES_SHARE}")
  install(TARGETS meldra-tarvok-scores-package RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
          COMPONENT scores EXCLUDE_FROM_ALL)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/images ${PROJECT_SOURCE_DIR}/media
        DESTINATION ${MELDRA_SCORES_SHARE} COMPONENT scores EXCLUDE_FROM_ALL)
# The site as scripts/web.sh leaves it, without its build and its zip. A
# package without the game at / would serve a board whose "Ansehen" finds
# no game, so it is not made without it.
install(CODE "
if(NOT EXISTS [[${MELDRA_WEB_SITE}/index.html]] OR NOT EXISTS [[${MELDRA_WEB_SITE}/meldra-tarvok.wasm]])
  message(FATAL_ERROR \"The score service's package serves the browser game: build it with \"
    \"`bash scripts/web.sh` and configure with -DMELDRA_WEB_SITE=\$PWD/build-web \"
    \"(now MELDRA_WEB_SITE is \\\"${MELDRA_WEB_SITE}\\\")\")
endif()" COMPONENT scores EXCLUDE_FROM_ALL)
if(MELDRA_WEB_SITE)
  install(DIRECTORY ${MELDRA_WEB_SITE}/ DESTINATION ${MELDRA_SCORES_SHARE}/site
          COMPONENT scores EXCLUDE_FROM_ALL
          PATTERN cmake EXCLUDE PATTERN *.zip EXCLUDE)
endif()
# Where systemd and Debian look for them, whatever the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/scores/meldra-tarvok-scores.service
        DESTINATION /lib/systemd/system COMPONENT scores EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/scores/meldra-tarvok-scores.default
        DESTINATION /etc/default RENAME meldra-tarvok-scores COMPONENT scores EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/scores/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME meldra-tarvok-scores
        COMPONENT scores EXCLUDE_FROM_ALL)

set(MELDRA_SCORES_MANPAGE ${PROJECT_BINARY_DIR}/packaging/meldra-tarvok-scores.8.gz)
set(MELDRA_SCORES_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/scores-changelog.gz)
add_custom_command(
  OUTPUT ${MELDRA_SCORES_MANPAGE} ${MELDRA_SCORES_CHANGELOG}
  COMMAND sh -c "\"$1\" -9n <\"$2\" >\"$3\" && \"$1\" -9n <\"$4\" >\"$5\"" sh
          ${GZIP} ${PROJECT_SOURCE_DIR}/packaging/scores/meldra-tarvok-scores.8 ${MELDRA_SCORES_MANPAGE}
          ${PROJECT_SOURCE_DIR}/packaging/scores/changelog ${MELDRA_SCORES_CHANGELOG}
  DEPENDS packaging/scores/meldra-tarvok-scores.8 packaging/scores/changelog
  COMMENT "Compressing the score service's manual page and change log"
  VERBATIM)
add_custom_target(meldra_scores_docs ALL DEPENDS ${MELDRA_SCORES_MANPAGE} ${MELDRA_SCORES_CHANGELOG})
install(FILES ${MELDRA_SCORES_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT scores EXCLUDE_FROM_ALL)
install(FILES ${MELDRA_SCORES_CHANGELOG} DESTINATION ${MELDRA_SCORES_DOC} RENAME changelog.gz
        COMPONENT scores EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${MELDRA_SCORES_DOC} RENAME copyright
        COMPONENT scores EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/scores/README.md DESTINATION ${MELDRA_SCORES_DOC}
        COMPONENT scores EXCLUDE_FROM_ALL)

# A CPack configuration of its own, CPackScoresConfig.cmake, written as
# CPack writes the game's (from the game's CPACK_ settings, these
# overriding some), for the component "scores" alone.
function(meldra_scores_cpack_config)
  set(CPACK_PACKAGE_NAME meldra-tarvok-scores)
  set(CPACK_PACKAGE_FILE_NAME meldra-tarvok-scores-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};scores;/")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "score service of the arcade game Meldra-Tarvok")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
      "The board of Meldra-Tarvok for a host: it serves the browser game, the\n"
      "board and an HTTP API on this machine, and ranks a submitted run only\n"
      "after replaying it from its start with the game's own code. It runs as\n"
      "a systemd service of its own user, with its database (SQLite, or\n"
      "PostgreSQL with workers on other machines) in its state folder.")
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  # The verifiers lay out the game's texts in its font, as the game does:
  # its widths are part of the state a run ends in.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-liberation")
  # pg_dump, for `backup` of a PostgreSQL database.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql-client")
  set(scripts ${PROJECT_SOURCE_DIR}/packaging/scores)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${scripts}/postinst;${scripts}/prerm;${scripts}/postrm;${scripts}/conffiles")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # include(CPack) left the source package's settings behind it.
  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_TOPLEVEL_TAG ${CPACK_SYSTEM_NAME})
  unset(CPACK_INSTALLED_DIRECTORIES)
  unset(CPACK_IGNORE_FILES)
  unset(CPACK_RPM_PACKAGE_SOURCES)
  set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackScoresConfig.cmake)
  cpack_encode_variables()
  configure_file(${CMAKE_ROOT}/Templates/CPackConfig.cmake.in ${CPACK_OUTPUT_CONFIG_FILE} @ONLY)
endfunction()
meldra_scores_cpack_config()
