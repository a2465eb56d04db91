# What an installation holds (`make install`, `make deb`), in one list. With the prefix /usr:
#
#   /usr/sbin/kelvard                      the service (started by the unit below)
#   /usr/sbin/kelvard-reg                  the registry from the command line: the service key's
#                                          values that neither program sets ("DeviceBackend",
#                                          the limits); root only, as the hive is
#   /usr/lib/kelvard/                      the program folder, the common program files folder
#     kelvardcli, kelvardgui               the utility and the console
#     libkelvard.so                        the API library both load from beside themselves
#     kelvardguihelp.html                  the console's help, beside the console
#   /usr/bin/kelvardcli, kelvardgui        links into the program folder
#   /lib/systemd/system/kelvard.service    the unit (systemd's unit folder of this system)
#   /usr/share/applications/kelvardgui.desktop  the console in the desktop's menu, and its icon
#   /usr/share/icons/hicolor/scalable/apps/kelvardgui.svg
#   /usr/share/doc/kelvard/copyright, changelog.gz
#
# The utility and the console take the API library, and the console its help, from the folder
# their executable is in, so both live in the program folder and PATH reaches them through
# the links: with another prefix they still find their files in <prefix>/lib/kelvard. What the
# programs look for at a fixed place under $KELVARD_ROOT (device icons in
# /usr/lib/kelvard/devicemetadata, the updater, the service's add-on) is not shipped. The
# device images of the console are built into it. kelvard-usbsim drives the simulated world of
# the tests and `make run` and stays in the build tree.
#
# Nothing installed refers to the build tree: the programs link the tree's libraries
# statically and carry no RPATH. The unit and the desktop entry are written at install time,
# for the prefix given then (`cmake --install --prefix`), so they name the installed programs.
include(GNUInstallDirs)

# The folders an install creates are readable by every user whatever the umask: the programs
# load their library only from a folder nobody but its owner may write.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_kv_program_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
set(_kv_data_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The program folder below the prefix: <root>/usr/lib/kelvard with the prefix /usr.
set(KELVARD_PROGRAM_DIR lib/kelvard)

install(TARGETS kelvard kelvard-reg RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        PERMISSIONS ${_kv_program_mode})
install(TARGETS kelvardcli kelvardgui RUNTIME DESTINATION ${KELVARD_PROGRAM_DIR}
        PERMISSIONS ${_kv_program_mode})
# A shared library that nothing links is still not executable (Debian's rule for /usr/lib).
install(TARGETS kelvard_api LIBRARY DESTINATION ${KELVARD_PROGRAM_DIR} PERMISSIONS ${_kv_data_mode})
install(FILES ${PROJECT_SOURCE_DIR}/gui/windows/res/help/kelvardguihelp.html
        DESTINATION ${KELVARD_PROGRAM_DIR} PERMISSIONS ${_kv_data_mode})

# The links in the bin folder, relative so that they hold under DESTDIR and in the package.
set(_kv_links ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_kv_links})
foreach(_kv_program kelvardcli kelvardgui)
  file(RELATIVE_PATH _kv_target /p/${CMAKE_INSTALL_BINDIR} /p/${KELVARD_PROGRAM_DIR}/${_kv_program})
  file(REMOVE ${_kv_links}/${_kv_program})
  file(CREATE_LINK ${_kv_target} ${_kv_links}/${_kv_program} SYMBOLIC)
  install(FILES ${_kv_links}/${_kv_program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/gui/windows/res/icons/128.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
        RENAME kelvardgui.svg PERMISSIONS ${_kv_data_mode})

# The Debian changelog is kept compressed the way Debian wants it (gzip -9, no name or time).
find_program(KELVARD_GZIP gzip REQUIRED)
set(_kv_changelog ${PROJECT_BINARY_DIR}/install-doc/changelog.gz)
add_custom_command(OUTPUT ${_kv_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/install-doc
  COMMAND ${KELVARD_GZIP} -9nc ${PROJECT_SOURCE_DIR}/scripts/debian/changelog > ${_kv_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/debian/changelog
  VERBATIM)
add_custom_target(kelvard_install_doc ALL DEPENDS ${_kv_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/scripts/debian/copyright ${_kv_changelog}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvard PERMISSIONS ${_kv_data_mode})

# systemd's unit folder for the prefix /usr: the one this system's systemd names (Debian 12:
# /lib/systemd/system), else the usual one. Any other prefix gets <prefix>/lib/systemd/system,
# which systemd reads for /usr/local.
find_package(PkgConfig QUIET)
set(_kv_unit_dir "")
if(PkgConfig_FOUND)
  pkg_get_variable(_kv_unit_dir systemd systemdsystemunitdir)
endif()
if(NOT _kv_unit_dir)
  set(_kv_unit_dir /lib/systemd/system)
endif()
set(KELVARD_SYSTEMD_UNIT_DIR_USR ${_kv_unit_dir} CACHE PATH
    "systemd's system unit folder, used when the install prefix is /usr")

configure_file(${PROJECT_SOURCE_DIR}/cmake/install_generated.cmake.in
               ${PROJECT_BINARY_DIR}/install_generated.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_generated.cmake)

# What `make install` builds before it installs: the installed programs, nothing else.
add_custom_target(installed)
add_dependencies(installed kelvard kelvard-reg kelvardcli kelvardgui kelvard_api
                 kelvard_install_doc)

# `ninja uninstall` in a tree that was installed from: removes what its last install wrote.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DKELVARD_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)
