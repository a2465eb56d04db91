# Removes what one `cmake --install` wrote (`make uninstall`):
#   [DESTDIR=<dir>] cmake -DKELVARD_MANIFEST=<tree>/install_manifest.txt [-DKELVARD_PREFIX=<p>]
#                         -P cmake/Uninstall.cmake
# The manifest lists every file and link the last whole install of the tree wrote, without
# DESTDIR: the same DESTDIR is given again. KELVARD_PREFIX, when given, is the prefix the
# caller means; a manifest of another prefix is refused, naming the one it holds. Each file is
# removed; then each folder named kelvard or kelvard-gui that held them (the program folder,
# the documentation folders) is removed when it is empty. Shared folders (bin, the unit
# folder) stay, and so does the service's state under /var/lib/kelvard and /var/log.
# When none of the listed files is there (another DESTDIR, removed already) nothing is
# removed and the script fails, saying so.
if(NOT KELVARD_MANIFEST)
  message(FATAL_ERROR "uninstall: KELVARD_MANIFEST names the install manifest")
endif()
if(NOT EXISTS "${KELVARD_MANIFEST}")
  message(FATAL_ERROR "uninstall: ${KELVARD_MANIFEST} does not exist: nothing was installed "
                      "from this tree (make install writes it)")
endif()
file(STRINGS "${KELVARD_MANIFEST}" _kv_installed)
if(NOT _kv_installed)
  message(FATAL_ERROR "uninstall: ${KELVARD_MANIFEST} lists no file")
endif()

# The prefix of the manifest: where it put the service, <prefix>/sbin/kelvard.
set(_kv_installed_prefix "")
foreach(_kv_entry IN LISTS _kv_installed)
  if(_kv_entry MATCHES "^(.*)/sbin/kelvard$")
    set(_kv_installed_prefix "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(DEFINED KELVARD_PREFIX AND NOT KELVARD_PREFIX STREQUAL "")
  string(REGEX REPLACE "(.)/+$" "\\1" _kv_wanted "${KELVARD_PREFIX}")
  if(NOT _kv_wanted STREQUAL _kv_installed_prefix)
    message(FATAL_ERROR "uninstall: the last install from this tree went to the prefix "
                        "'${_kv_installed_prefix}', not '${_kv_wanted}' (${KELVARD_MANIFEST}); "
                        "nothing removed")
  endif()
endif()

set(_kv_present "")
foreach(_kv_entry IN LISTS _kv_installed)
  if(IS_SYMLINK "$ENV{DESTDIR}${_kv_entry}" OR EXISTS "$ENV{DESTDIR}${_kv_entry}")
    list(APPEND _kv_present "${_kv_entry}")
  endif()
endforeach()
if(NOT _kv_present)
  message(FATAL_ERROR "uninstall: none of the files the last install from this tree wrote is "
                      "at '$ENV{DESTDIR}${_kv_installed_prefix}' (installed with another "
                      "DESTDIR, or removed already; ${KELVARD_MANIFEST}); nothing removed")
endif()

set(_kv_folders "")
set(_kv_failed "")
foreach(_kv_entry IN LISTS _kv_installed)
  set(_kv_file "$ENV{DESTDIR}${_kv_entry}")
  if(IS_SYMLINK "${_kv_file}" OR EXISTS "${_kv_file}")
    if(IS_DIRECTORY "${_kv_file}" AND NOT IS_SYMLINK "${_kv_file}")
      # A folder where a file was installed is someone else's: leave it.
      list(APPEND _kv_failed "${_kv_file} (now a folder)")
      continue()
    endif()
    message(STATUS "Removing ${_kv_file}")
    file(REMOVE "${_kv_file}")
    if(IS_SYMLINK "${_kv_file}" OR EXISTS "${_kv_file}")
      list(APPEND _kv_failed "${_kv_file}")
      continue()
    endif()
  endif()
  get_filename_component(_kv_folder "${_kv_file}" DIRECTORY)
  get_filename_component(_kv_name "${_kv_folder}" NAME)
  if(_kv_name STREQUAL "kelvard" OR _kv_name STREQUAL "kelvard-gui")
    list(APPEND _kv_folders "${_kv_folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _kv_folders)
foreach(_kv_folder IN LISTS _kv_folders)
  file(GLOB _kv_left "${_kv_folder}/*" "${_kv_folder}/.*")
  if(IS_DIRECTORY "${_kv_folder}" AND NOT IS_SYMLINK "${_kv_folder}" AND NOT _kv_left)
    message(STATUS "Removing ${_kv_folder}/")
    file(REMOVE_RECURSE "${_kv_folder}")
  endif()
endforeach()
if(_kv_failed)
  list(JOIN _kv_failed "\n  " _kv_list)
  message(FATAL_ERROR "uninstall: could not remove\n  ${_kv_list}")
endif()
# The unit is gone: systemd forgets it (on the running system only, as root).
if("$ENV{DESTDIR}" STREQUAL "" AND EXISTS /run/systemd/system)
  execute_process(COMMAND id -u OUTPUT_VARIABLE _kv_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_kv_uid STREQUAL "0")
    execute_process(COMMAND systemctl daemon-reload)
  endif()
endif()
