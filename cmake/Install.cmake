# What an installation holds (`make install`, `make deb`), in one list. With the prefix /usr,
# in two parts, the two Debian packages (cmake/Packaging.cmake):
#
# component "service", package kelvard: the service and what controls it without a display
#   /usr/sbin/kelvard                      the service (started by the unit below)
#   /usr/sbin/kelvard-reg                  the registry from the command line: the service key's
#                                          values that neither program sets ("DeviceBackend",
#                                          the limits); root only, as the hive is
#   /usr/lib/kelvard/                      the program folder, the common program files folder
#     kelvardcli                           the utility
#     libkelvard.so                        the API library the utility and the console load
#                                          from beside themselves
#   /usr/bin/kelvardcli                    a link into the program folder
#   /lib/systemd/system/kelvard.service    the unit (systemd's unit folder of this system)
#   /usr/share/man/man8/kelvard.8.gz, kelvard-reg.8.gz, /usr/share/man/man1/kelvardcli.1.gz
#   /usr/share/doc/kelvard/copyright, changelog.gz
#
# component "gui", package kelvard-gui: the desktop console, which needs Qt and a display
#   /usr/lib/kelvard/kelvardgui            the console
#   /usr/lib/kelvard/kelvardguihelp.html   its help, beside it
#   /usr/bin/kelvardgui                    a link into the program folder
#   /usr/share/applications/kelvardgui.desktop  the console in the desktop's menu, and its icon
#   /usr/share/icons/hicolor/scalable/apps/kelvardgui.svg
#   /usr/share/man/man1/kelvardgui.1.gz
#   /usr/share/doc/kelvard-gui/copyright, changelog.gz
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
        PERMISSIONS ${_kv_program_mode} COMPONENT service)
install(TARGETS kelvardcli RUNTIME DESTINATION ${KELVARD_PROGRAM_DIR}
        PERMISSIONS ${_kv_program_mode} COMPONENT service)
install(TARGETS kelvardgui RUNTIME DESTINATION ${KELVARD_PROGRAM_DIR}
        PERMISSIONS ${_kv_program_mode} COMPONENT gui)
# A shared library that nothing links is still not executable (Debian's rule for /usr/lib).
install(TARGETS kelvard_api LIBRARY DESTINATION ${KELVARD_PROGRAM_DIR} PERMISSIONS ${_kv_data_mode}
        COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/gui/windows/res/help/kelvardguihelp.html
        DESTINATION ${KELVARD_PROGRAM_DIR} PERMISSIONS ${_kv_data_mode} COMPONENT gui)

# The links in the bin folder, relative so that they hold under DESTDIR and in the package.
set(_kv_links ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_kv_links})
foreach(_kv_program_component kelvardcli:service kelvardgui:gui)
  string(REPLACE ":" ";" _kv_pair ${_kv_program_component})
  list(GET _kv_pair 0 _kv_program)
  list(GET _kv_pair 1 _kv_component)
  file(RELATIVE_PATH _kv_target /p/${CMAKE_INSTALL_BINDIR} /p/${KELVARD_PROGRAM_DIR}/${_kv_program})
  file(REMOVE ${_kv_links}/${_kv_program})
  file(CREATE_LINK ${_kv_target} ${_kv_links}/${_kv_program} SYMBOLIC)
  install(FILES ${_kv_links}/${_kv_program} DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${_kv_component})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/gui/windows/res/icons/128.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
        RENAME kelvardgui.svg PERMISSIONS ${_kv_data_mode} COMPONENT gui)

# The Debian changelog and the manual pages are kept compressed the way Debian wants them
# (gzip -9, no name or time). Each package has its own documentation folder.
find_program(KELVARD_GZIP gzip REQUIRED)
set(_kv_doc ${PROJECT_BINARY_DIR}/install-doc)
set(_kv_compressed ${_kv_doc}/changelog.gz)
add_custom_command(OUTPUT ${_kv_doc}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kv_doc}
  COMMAND ${KELVARD_GZIP} -9nc ${PROJECT_SOURCE_DIR}/scripts/debian/changelog > ${_kv_doc}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/debian/changelog
  VERBATIM)
# The manual pages (scripts/man): page, section, component.
set(_kv_man_pages kelvard:8:service kelvard-reg:8:service kelvardcli:1:service kelvardgui:1:gui)
foreach(_kv_page_entry IN LISTS _kv_man_pages)
  string(REPLACE ":" ";" _kv_page_fields ${_kv_page_entry})
  list(GET _kv_page_fields 0 _kv_page)
  list(GET _kv_page_fields 1 _kv_section)
  list(GET _kv_page_fields 2 _kv_component)
  set(_kv_source ${PROJECT_SOURCE_DIR}/scripts/man/${_kv_page}.${_kv_section})
  set(_kv_out ${_kv_doc}/${_kv_page}.${_kv_section}.gz)
  add_custom_command(OUTPUT ${_kv_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_kv_doc}
    COMMAND ${KELVARD_GZIP} -9nc ${_kv_source} > ${_kv_out}
    DEPENDS ${_kv_source}
    VERBATIM)
  list(APPEND _kv_compressed ${_kv_out})
  install(FILES ${_kv_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_kv_section}
          PERMISSIONS ${_kv_data_mode} COMPONENT ${_kv_component})
endforeach()
add_custom_target(kelvard_install_doc ALL DEPENDS ${_kv_compressed})
install(FILES ${PROJECT_SOURCE_DIR}/scripts/debian/copyright ${_kv_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvard PERMISSIONS ${_kv_data_mode}
        COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/debian/copyright ${_kv_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvard-gui PERMISSIONS ${_kv_data_mode}
        COMPONENT gui)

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

# The unit (service) and the desktop entry (gui), written for the prefix of the install.
foreach(KELVARD_GENERATED_PART unit desktop)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install_generated.cmake.in
                 ${PROJECT_BINARY_DIR}/install_generated_${KELVARD_GENERATED_PART}.cmake @ONLY)
endforeach()
install(SCRIPT ${PROJECT_BINARY_DIR}/install_generated_unit.cmake COMPONENT service)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_generated_desktop.cmake COMPONENT gui)

# What `make install` builds before it installs: the installed programs, nothing else.
add_custom_target(installed)
add_dependencies(installed kelvard kelvard-reg kelvardcli kelvardgui kelvard_api
                 kelvard_install_doc)

# `ninja uninstall` in a tree that was installed from: removes what its last install wrote.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DKELVARD_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)
