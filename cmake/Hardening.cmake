# The hardening Debian gives its own packages (dpkg-buildflags with hardening=+all): fortified
# libc calls, the strong stack protector, read-only relocations bound at start, and
# position-independent executables. The release tree, which `make install` and `make deb`
# build, is configured with KELVARD_HARDENING=ON; the debug, sanitizer and fuzz trees are not:
# the sanitizers replace the libc calls that fortification would check.
#
#   kelvard_harden(<target> <INTERFACE|PUBLIC|PRIVATE>)
#
# adds the flags to a target (kelvard_common carries them to the whole tree). The flags are
# dpkg-buildflags' own, less its optimisation and debug choices (-O2, -g) and its path
# mapping, which belong to the build type; without dpkg-buildflags the configure fails rather
# than build an unhardened package.
option(KELVARD_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" OFF)

function(_kelvard_buildflags kind out)
  find_program(KELVARD_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT KELVARD_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "KELVARD_HARDENING needs dpkg-buildflags (package dpkg-dev)")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${KELVARD_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${_rc})")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  list(FILTER _flags EXCLUDE REGEX "^(-O.*|-g.*|-f(file|debug|macro)-prefix-map=.*)$")
  set(${out} ${_flags} PARENT_SCOPE)
endfunction()

function(kelvard_harden target scope)
  _kelvard_buildflags(CPPFLAGS _cpp)
  _kelvard_buildflags(CXXFLAGS _cxx)
  _kelvard_buildflags(CFLAGS _c)
  _kelvard_buildflags(LDFLAGS _ld)
  target_compile_options(${target} ${scope} ${_cpp}
    "$<$<COMPILE_LANGUAGE:CXX>:${_cxx}>" "$<$<COMPILE_LANGUAGE:C>:${_c}>")
  target_link_options(${target} ${scope} ${_ld})
  # PIE: CMake compiles with -fPIE and links executables with -pie for position-independent
  # targets (policy CMP0083) once the linker is known to take it, whatever the compiler's
  # default.
  include(CheckPIESupported)
  check_pie_supported()
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
