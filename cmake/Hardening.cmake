# Debian's hardening flags for everything this tree builds, as
# dpkg-buildflags gives them with every hardening feature on: fortified
# libc calls (_FORTIFY_SOURCE), the strong stack protector, format checks,
# a read-only GOT bound at start (relro, bindnow), and position-independent
# executables. Only the hardening part is taken: the build type keeps its
# own -O and -g, and the reproducible-build and QA flags stay out.
#
# A sanitizer build (VEXAMUND_SANITIZE) and the fuzz build (VEXAMUND_FUZZ,
# scripts/fuzz) go without: the fortified calls bypass the sanitizers'
# interceptors. So does a tree without dpkg-buildflags
# (dpkg-dev, in the --build set of scripts/install-deps), with a note.
option(VEXAMUND_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)

# PIE for every executable, whatever the compiler's default.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE _pie_output LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(VEXAMUND_HARDENING AND NOT VEXAMUND_SANITIZE AND NOT VEXAMUND_FUZZ)
  find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS_PROGRAM)
    message(STATUS "dpkg-buildflags not found (dpkg-dev): building without Debian's hardening flags")
  else()
    set(_hardening_env
      "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-all qa=-all"
      "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
    foreach(_area CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${_hardening_env} "${DPKG_BUILDFLAGS_PROGRAM}" --get ${_area}
        OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${_area} failed (${_status})")
      endif()
      separate_arguments(_flags UNIX_COMMAND "${_flags}")
      set(VX_HARDENING_${_area} ${_flags})
    endforeach()
    # glibc warns that _FORTIFY_SOURCE needs optimisation: a Debug build
    # (-O0) gets the rest without it.
    foreach(_flag ${VX_HARDENING_CPPFLAGS})
      if(_flag MATCHES "^-D_FORTIFY_SOURCE")
        add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${_flag}>")
      else()
        add_compile_options("${_flag}")
      endif()
    endforeach()
    foreach(_flag ${VX_HARDENING_CXXFLAGS})
      add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${_flag}>")
    endforeach()
    foreach(_flag ${VX_HARDENING_CFLAGS})
      add_compile_options("$<$<COMPILE_LANGUAGE:C>:${_flag}>")
    endforeach()
    add_link_options(${VX_HARDENING_LDFLAGS})
    list(JOIN VX_HARDENING_CPPFLAGS " " _shown_cpp)
    list(JOIN VX_HARDENING_CXXFLAGS " " _shown_cxx)
    list(JOIN VX_HARDENING_LDFLAGS " " _shown_ld)
    message(STATUS "Hardening flags (dpkg-buildflags): ${_shown_cpp} ${_shown_cxx}; linker: ${_shown_ld}")
  endif()
endif()
