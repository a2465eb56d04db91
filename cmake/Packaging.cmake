# The Debian package (`make deb`: cpack -G DEB in the release tree): exactly what
# `cmake --install --prefix /usr` puts down (cmake/Install.cmake), stripped, owned by root,
# with the dependencies dpkg-shlibdeps finds in its programs and library, and maintainer
# scripts that handle the unit as debhelper's systemd helpers do (scripts/debian/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvard)
# The programs' own version (the service logs 0x60302; the console shows 6.3.2.0).
set(CPACK_PACKAGE_VERSION 6.3.2)
set(CPACK_PACKAGE_CONTACT "kelvard developers <dev@kelvard.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share local USB devices with remote computers over TCP")
# The synopsis is the summary above; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The kelvard service offers the USB devices plugged into this computer to
remote clients over TCP (optionally under TLS, with password authentication
and sharing rules) and carries their USB traffic to the real device and back.
.
The package holds the service with its systemd unit, the command-line utility
kelvardcli, the desktop console kelvardgui and the API library they load.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The console opens its help and web pages through xdg-open and draws through Qt's platform
# plugins; a server that never starts it needs neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-qpa-plugins, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/scripts/debian/postinst
    ${PROJECT_SOURCE_DIR}/scripts/debian/prerm
    ${PROJECT_SOURCE_DIR}/scripts/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The install runs as `cmake --install` does for an administrator, with DESTDIR pointing into
# the package, so the unit and the desktop entry name /usr/... paths.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)
include(CPack)
