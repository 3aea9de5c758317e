# Runs at install time (install(SCRIPT)), when the real prefix is known:
# `cmake --install build --prefix ~/.local` decides it only then. Writes the
# systemd user units with the absolute path of the installed executables and
# puts them where the systemd user manager looks for that prefix:
#   /usr, /usr/local   <prefix>/lib/systemd/user
#   any other prefix   <prefix>/share/systemd/user (for ~/.local that is
#                      ~/.local/share/systemd/user, which systemd searches)
# Needs VX_UNIT_SOURCE_DIR and VX_UNIT_WORK_DIR, set by the install(CODE)
# before it.
set(VX_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
  set(_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
else()
  set(_unit_dir "${CMAKE_INSTALL_PREFIX}/share/systemd/user")
endif()

string(MD5 _key "${CMAKE_INSTALL_PREFIX}")
set(_work "${VX_UNIT_WORK_DIR}/${_key}")
foreach(_unit vexamund-maild.service vexamund.service)
  configure_file("${VX_UNIT_SOURCE_DIR}/${_unit}.in" "${_work}/${_unit}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${_unit_dir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${_work}/vexamund-maild.service" "${_work}/vexamund.service" "${VX_UNIT_SOURCE_DIR}/vexamund.timer")

# systemd finds the units by itself under /usr, /usr/local and ~/.local;
# for any other prefix it needs to be told.
if(NOT DEFINED ENV{DESTDIR} OR "$ENV{DESTDIR}" STREQUAL "")
  set(_home_data "$ENV{HOME}/.local")
  if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$" AND NOT CMAKE_INSTALL_PREFIX STREQUAL _home_data)
    message(STATUS "systemd does not look for user units in ${_unit_dir}; link them with:\n"
      "  systemctl --user link ${_unit_dir}/vexamund-maild.service ${_unit_dir}/vexamund.service ${_unit_dir}/vexamund.timer")
  endif()
endif()
