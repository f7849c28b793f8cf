# Installation and the Debian package. Installed, the program is
#   bin/lumora                      the executable; finds its core library through RUNPATH
#   lib/lumora/                     the core library, the modules opened on first use (found beside
#                                   the core) and the paint program (found beside the modules)
#   share/lumora/asset/             the ball's and the tray's pictures, the painting skills
#   share/applications, share/icons/hicolor, share/metainfo   what the desktop shows
# Every path is relative ($ORIGIN), so an installed tree can be moved. The program keeps its data
# in $XDG_DATA_HOME/lumora when installed (config/app_config.h).
include(GNUInstallDirs)
# Installing (and packaging) takes the tree as built instead of building every target first:
# the tests package the tree they were built with, and a test cannot start a whole build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(LUMORA_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/lumora)
set(LUMORA_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/lumora)
file(RELATIVE_PATH _bin_to_lib /${CMAKE_INSTALL_BINDIR} /${LUMORA_INSTALL_LIBDIR})

set_target_properties(lumora PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
# The modules find the core library beside themselves.
set_target_properties(lumora_core lumora_agent lumora_windows lumora_session_module PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS lumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS lumora_core lumora_agent lumora_windows lumora_session_module LIBRARY DESTINATION ${LUMORA_INSTALL_LIBDIR}
  NAMELINK_SKIP)
install(TARGETS lumora_paint RUNTIME DESTINATION ${LUMORA_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/asset/lumora.svg ${CMAKE_SOURCE_DIR}/asset/lumora-ball.svg
  DESTINATION ${LUMORA_INSTALL_DATADIR}/asset)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/asset/skills DESTINATION ${LUMORA_INSTALL_DATADIR}/asset)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/lumora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${CMAKE_SOURCE_DIR}/packaging/lumora.metainfo.xml ${CMAKE_BINARY_DIR}/packaging/lumora.metainfo.xml
  @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/lumora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon theme's sizes, rendered from the SVG at build time.
set(LUMORA_ICON_SIZES 16 22 24 32 48 64 128 256)
add_executable(lumora_render_icon ${CMAKE_SOURCE_DIR}/packaging/render_icon.cpp)
target_link_libraries(lumora_render_icon PRIVATE Qt5::Gui Qt5::Svg)
set(_icon_dir ${CMAKE_BINARY_DIR}/packaging/hicolor)
set(_icon_pngs "")
foreach(_s ${LUMORA_ICON_SIZES})
  list(APPEND _icon_pngs ${_icon_dir}/${_s}x${_s}/apps/lumora.png)
endforeach()
add_custom_command(OUTPUT ${_icon_pngs}
  COMMAND lumora_render_icon ${CMAKE_SOURCE_DIR}/asset/lumora.svg ${_icon_dir} ${LUMORA_ICON_SIZES}
  DEPENDS lumora_render_icon ${CMAKE_SOURCE_DIR}/asset/lumora.svg
  COMMENT "Rendering the icon theme's PNG sizes")
add_custom_target(lumora_icons ALL DEPENDS ${_icon_pngs})
foreach(_s ${LUMORA_ICON_SIZES})
  install(FILES ${_icon_dir}/${_s}x${_s}/apps/lumora.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_s}x${_s}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/asset/lumora.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The Debian package: `cpack -G DEB` in the build tree. Library dependencies are worked out by
# dpkg-shlibdeps; what it cannot see (fonts, Qt's translations, the browser the web tools drive)
# is recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumora")
set(CPACK_PACKAGE_CONTACT "Lumora maintainers <lumora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop assistant in an always-on-top floating ball")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Desktop assistant in an always-on-top floating ball
 Capture notes and code into a knowledge store, review them by spaced repetition, get
 reminders and plan the day, and chat with a tool-calling agent on a configurable model
 provider. The user interface is in Chinese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "qttranslations5-l10n, fonts-font-awesome, fonts-noto-cjk, chromium, chromium-driver, xdg-utils")
# The package holds only what the rules above install (no tests, benchmarks or fuzzers).
set(CPACK_STRIP_FILES ON)
include(CPack)
