# Installing varnel and packaging it as a Debian package with CPack.
#
#   cmake --install <build>            /usr/bin/varnel, the systemd unit and
#                                      /etc/default/varnel
#   cpack -G DEB --config <build>/CPackConfig.cmake
#                                      varnel_<version>_<arch>.deb
#
# The unit runs /usr/bin/varnel, so the package always installs under /usr,
# whatever CMAKE_INSTALL_PREFIX the build tree was configured with. The unit
# and the defaults file go to the absolute paths Debian 12 expects.

include(GNUInstallDirs)

install(TARGETS varnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${CMAKE_SOURCE_DIR}/packaging/varnel.service" DESTINATION /lib/systemd/system)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/default" DESTINATION /etc/default RENAME varnel)

# Installing or packaging needs only the program: do not build the tests
# and benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "varnel maintainers <maintainers@varnel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print server for shop and restaurant tills")
set(CPACK_PACKAGE_DESCRIPTION
  "varnel takes ePOS-Print receipts, cash-drawer pulses, test prints and label lists
from browser tills, prints them on network printers over raw TCP (ESC/POS and
TSPL) and copies receipts as PNG to Telegram chats through an HTTPS relay.
It listens on port 8069 and runs as the system service varnel, with its
configuration and run log in /var/lib/varnel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the program links come from dpkg-shlibdeps; the
# postinst needs adduser for the system user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/packaging/conffiles"
  "${CMAKE_SOURCE_DIR}/packaging/postinst"
  "${CMAKE_SOURCE_DIR}/packaging/prerm"
  "${CMAKE_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
