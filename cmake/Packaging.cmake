# The Debian packages (`make deb`: cpack -G DEB in the release tree), two from the one build,
# so that a server without a display gets no toolkit:
#   kelvard      the service with its unit, the utility, the API library, the registry tool
#   kelvard-gui  the desktop console; it needs kelvard of the same version (the API library)
# Together they hold exactly what `cmake --install --prefix /usr` puts down (cmake/Install.cmake
# names each file's component), stripped, owned by root. Each package's dependencies are what
# dpkg-shlibdeps finds in its own programs and library; the service's package has maintainer
# scripts that handle the unit as debhelper's systemd helpers do (scripts/debian/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvard)
# The programs' own version (the service logs 0x60302; the console shows 6.3.2.0).
set(CPACK_PACKAGE_VERSION 6.3.2)
set(CPACK_PACKAGE_CONTACT "kelvard developers <dev@kelvard.invalid>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service gui)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME kelvard)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME kelvard-gui)
# Each description's first line is the package's synopsis.
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "share local USB devices with remote computers over TCP
The kelvard service offers the USB devices plugged into this computer to
remote clients over TCP (optionally under TLS, with password authentication
and sharing rules) and carries their USB traffic to the real device and back.
.
The package holds the service with its systemd unit, the command-line utility
kelvardcli, the API library it loads and the registry tool kelvard-reg. The
desktop console is in the package kelvard-gui.")
set(CPACK_DEBIAN_GUI_DESCRIPTION
    "desktop console of the kelvard USB sharing service
The console kelvardgui shows the USB devices of this computer and controls
the kelvard service: sharing and unsharing devices, sharing rules, callback
connections and the service's settings.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The console loads the API library of the service's package, which has to speak its
# version of the protocol; dpkg-shlibdeps adds what its programs link (Qt among them).
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "kelvard (= ${CPACK_PACKAGE_VERSION})")
# It draws through Qt's platform plugins and opens its help through xdg-open: a desktop has
# both; named as recommendations of the console only, never of the service.
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "qt6-qpa-plugins, xdg-utils")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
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
