# Installation and the Debian package.
#
#   cmake --install build [--prefix /usr]         the program, its tools and data
#   (cd build && cpack)                           build/isp_<version>_<arch>.deb
#
# The installed isp carries no firmware: a bundle is made from it with isp-pack
# (isp-pack build --base /usr/bin/isp --out isp-bundle IMAGE...).
include(GNUInstallDirs)

foreach(_exe isp isp-pack)
  if(TARGET ${_exe})
    install(TARGETS ${_exe} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages, compressed as Debian wants them.
find_program(ISP_GZIP gzip REQUIRED)
set(_man_out)
foreach(_page isp.1 isp-pack.1)
  set(_gz ${CMAKE_BINARY_DIR}/man/${_page}.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/data/man/${_page} ${CMAKE_BINARY_DIR}/man/${_page}
    COMMAND ${ISP_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/man/${_page}
    DEPENDS ${CMAKE_SOURCE_DIR}/data/man/${_page}
    VERBATIM)
  list(APPEND _man_out ${_gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_man_out})
install(FILES ${_man_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET isp_window)
  install(FILES ${CMAKE_SOURCE_DIR}/data/isp.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/icons/isp.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The udev rule for the vendor's USB devices (hidraw), where the tree has one.
if(EXISTS ${CMAKE_SOURCE_DIR}/data/udev/70-isp-hidraw.rules)
  install(FILES ${CMAKE_SOURCE_DIR}/data/udev/70-isp-hidraw.rules DESTINATION lib/udev/rules.d)
endif()

# A settings file to start from: every key, no secret value.
install(FILES ${CMAKE_SOURCE_DIR}/data/isp.toml.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME isp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware update tool for security devices (serial line and USB)")
set(CPACK_PACKAGE_DESCRIPTION
    "Brings a device connected by a serial line or USB into its loader, decides whether an update is needed, erases, writes, verifies and restarts it, in a window or unattended from the command line. isp-pack builds the bundles that carry the firmware.")
set(CPACK_PACKAGE_CONTACT "isp maintainers <isp@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The libraries the programs are linked with, as dpkg-shlibdeps finds their
# packages; and what is loaded or used without being linked: the font the status
# panel is drawn in (Qt's window platforms come with libqt6gui6).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")
include(CPack)
