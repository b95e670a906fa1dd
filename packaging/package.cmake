# The Debian package: the executable, the systemd units (the server, and a template that follows
# a live log), the configuration (a conffile), the manual page, the copyright file and changelog,
# and the maintainer scripts that create the service's user and folder. `cpack` in the build
# folder (scripts/package) writes hitloom_<version>_<arch>.deb there.

install(TARGETS hitloom RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/hitloom.service ${CMAKE_CURRENT_LIST_DIR}/hitloom-follow@.service
        DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/hitloom.conf DESTINATION /etc)

configure_file(${CMAKE_CURRENT_LIST_DIR}/hitloom.1 ${CMAKE_BINARY_DIR}/packaging/hitloom.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/hitloom.1.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/hitloom.1 > ${CMAKE_BINARY_DIR}/packaging/hitloom.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/hitloom.1
  VERBATIM)
add_custom_target(hitloom_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/hitloom.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/hitloom.1.gz DESTINATION share/man/man1)

# Whoever builds the package for others names themselves, as Debian's tools do (DEBFULLNAME,
# DEBEMAIL); the default is the project's own.
set(default_maintainer "hitloom developers <maintainers@hitloom.invalid>")
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(HITLOOM_DEB_MAINTAINER "${default_maintainer}"
    CACHE STRING "Maintainer field of the Debian package")

# A native package's changelog, signed by its maintainer; its version is checked against the
# project's by scripts/package --check.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(hitloom_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION share/doc/hitloom)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hitloom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web-traffic statistics from web server access logs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "hitloom imports the access logs of a web server, keeps the page requests of\nreal browsers in SQL (SQLite, PostgreSQL or MariaDB) and serves a site of\ntraffic reports.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HITLOOM_DEB_MAINTAINER}")
# Library dependencies come from dpkg-shlibdeps; adduser is what the maintainer scripts run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
