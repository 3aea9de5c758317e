# Installation of the systemd user units and the package documentation, and
# the Debian package: `cpack -G DEB` in the build directory makes
# vexamund_<version>_<arch>.deb (programs in /usr/bin, manual pages, desktop
# file, icons, the account file type, user units in /usr/lib/systemd/user).

install(CODE "set(VX_UNIT_SOURCE_DIR \"${PROJECT_SOURCE_DIR}/dist\")
set(VX_UNIT_WORK_DIR \"${CMAKE_BINARY_DIR}/units\")")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/InstallUnits.cmake")

# Debian wants the changelog compressed and the copyright file as it is.
configure_file("${PROJECT_SOURCE_DIR}/dist/debian/changelog.in" "${CMAKE_BINARY_DIR}/dist/changelog" @ONLY)
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/dist/changelog.gz"
  COMMAND gzip -9nc "${CMAKE_BINARY_DIR}/dist/changelog" > "${CMAKE_BINARY_DIR}/dist/changelog.gz"
  DEPENDS "${CMAKE_BINARY_DIR}/dist/changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/dist/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/dist/debian/copyright" "${CMAKE_BINARY_DIR}/dist/changelog.gz"
  DESTINATION share/doc/vexamund)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexamund)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Vexamund developers <developers@vexamund.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks mail for any number of POP3 and IMAP accounts")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Every program is stripped on the way into the package; vexamund gets its
# resource block back afterwards (app/CMakeLists.txt).
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
# The summary above is the synopsis; this is the extended description, in
# lines of at most 80 characters (an empty line is a paragraph break).
set(CPACK_PACKAGE_DESCRIPTION "Vexamund keeps each POP3 or IMAP account as a small file with extended
attributes. One run of vexamund installs every account in turn into the
local mail service vexamund-maild, has it fetch the mail into a Maildir,
sends the queued outgoing mail with the account named Default, and reports
every step on standard output and in a history window.

vexamund-maild verifies every certificate, never loses or duplicates a
message on a broken connection, and serves only its own user.
vexamund-account makes the account files; vexamund-enqueue is a sendmail
stand-in for mail programs. systemd user units run a check every 15 minutes.")
# Without this CPack makes the directories of the package group-writable
# when the umask allows it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
