# Manual pages, and the Debian package of everything that is installed.

# koch.1 names /usr/share/koch/neve.png, where the package puts the picture;
# the installed copy names the picture path this koch is built with.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_koch_man_dir ${CMAKE_BINARY_DIR}/man)
set(_koch_man_pages)
string(REPLACE "-" "\\-" _koch_roff_picture "${KOCH_INSTALLED_PICTURE_PATH}")
foreach(page koch.1 liste.1)
  set(src ${PROJECT_SOURCE_DIR}/man/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} text)
  string(REPLACE "/usr/share/koch/neve.png" "${_koch_roff_picture}" text "${text}")
  file(CONFIGURE OUTPUT ${_koch_man_dir}/${page} CONTENT "${text}" @ONLY)
  # -n leaves the name and time out, so the same page gives the same bytes;
  # -k keeps the page beside its compressed copy.
  add_custom_command(
    OUTPUT ${_koch_man_dir}/${page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -k -f ${page}
    DEPENDS ${_koch_man_dir}/${page}
    WORKING_DIRECTORY ${_koch_man_dir}
    COMMENT "Compressing ${page}"
    VERBATIM)
  list(APPEND _koch_man_pages ${_koch_man_dir}/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_koch_man_pages})
install(FILES ${_koch_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence in Debian's machine-readable form and the changelog, where
# Debian keeps them for a package of its own making (share/doc/koch).
set(_koch_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
set(_koch_changelog ${_koch_pkg_dir}/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${_koch_pkg_dir}/changelog COPYONLY)
add_custom_command(
  OUTPUT ${_koch_changelog}
  COMMAND ${GZIP_EXECUTABLE} -9 -n -k -f changelog
  DEPENDS ${_koch_pkg_dir}/changelog
  WORKING_DIRECTORY ${_koch_pkg_dir}
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${_koch_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_koch_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The systemd unit runs the installed koch. Packages put their units in
# /usr/lib/systemd/system, which systemd reads on Debian 12 and 13 alike;
# Debian 13's lintian refuses /lib/systemd/system, an alias of it there.
# Under any other prefix the unit goes to its lib/systemd/system (systemd
# reads /usr/local's too).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_koch_unit_dir_default /usr/lib/systemd/system)
else()
  set(_koch_unit_dir_default lib/systemd/system)
endif()
set(KOCH_SYSTEMD_UNIT_DIR "${_koch_unit_dir_default}" CACHE STRING
    "Where koch.service is installed; relative to the install prefix unless absolute")
set(KOCH_UNIT_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/koch")
configure_file(${PROJECT_SOURCE_DIR}/packaging/koch.service.in ${_koch_pkg_dir}/koch.service @ONLY)
install(FILES ${_koch_pkg_dir}/koch.service DESTINATION "${KOCH_SYSTEMD_UNIT_DIR}")

# The package installs where this tree was configured to install, so the
# koch inside finds its picture; configure with -DCMAKE_INSTALL_PREFIX=/usr
# for a package that follows Debian's layout.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME koch)
set(CPACK_PACKAGE_VENDOR "koch developers")
set(CPACK_PACKAGE_CONTACT "koch developers <koch@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "tiny web server with a greeting page and two PNG pictures, and liste")
set(CPACK_PACKAGE_DESCRIPTION
    "koch serves HTTP on port 3000: an Italian greeting page at /pippo, a stored\n\
snow picture re-encoded as PNG at /pluto and a Koch curve drawn afresh at\n\
/koch.png. liste builds a one-node linked list and prints its length.")
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake.in
               ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The maintainer scripts enable and start koch.service on install, as
# Debian's own packages do, and stop it on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A source package holds the sources only (.git is a file in a worktree).
# "[.]" rather than an escaped dot: the list is written into CPack's own
# configuration and read back, and each reading takes a level of escapes.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git(/|$)" "/build/" "/build-[^/]*/" "/node_modules/")
include(CPack)
