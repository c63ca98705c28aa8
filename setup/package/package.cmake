# The installation package: a Debian package of every program, the agent's
# service unit and its stop command, the desktop menu entry and icon, the
# documentation, and the maintainer scripts that ask for the agent's settings,
# create the desktop users' group and register the agent's service.
set(KELVARA_INSTALL_DIR opt/Orvane/TallowmereAgent)
set(KELVARA_PACKAGE_PROGRAMS
  ostrel ostrelsvc brandel brandelgate brandelusb spawnmon Kelvara askuser kvsc ipconfig systeminfo)
# What `./dev.sh package` builds before cpack: the programs the package
# holds and its changelog, nothing else.
add_custom_target(kelvara_package)
foreach(program IN LISTS KELVARA_PACKAGE_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KELVARA_INSTALL_DIR})
    add_dependencies(kelvara_package ${program})
  endif()
endforeach()
# What `./dev.sh run` builds: the programs the local run starts (the desktop
# program and the patch prompt it never shows are left to the full build).
add_custom_target(kelvara_demo)
add_dependencies(kelvara_demo ostrel ostrelsvc brandel brandelgate brandelusb spawnmon kvsc ipconfig systeminfo)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/ostrelsvc-stop DESTINATION ${KELVARA_INSTALL_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ostrelsvc.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelvara.desktop DESTINATION usr/share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelvara.png DESTINATION usr/share/icons/hicolor/128x128/apps)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_SOURCE_DIR}/README.md DESTINATION usr/share/doc/kelvara)

# Debian's compressed changelog, the same bytes on every build.
set(KELVARA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${KELVARA_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${KELVARA_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
add_custom_target(kelvara_changelog ALL DEPENDS ${KELVARA_CHANGELOG_GZ})
add_dependencies(kelvara_package kelvara_changelog)
install(FILES ${KELVARA_CHANGELOG_GZ} DESTINATION usr/share/doc/kelvara)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvara)
set(CPACK_PACKAGE_FILE_NAME Kelvara)
set(CPACK_PACKAGE_VERSION 1.0.5)
set(CPACK_PACKAGE_CONTACT "Kelvara maintainers <maintainers@kelvara.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Application allowlisting with a management agent")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelvara keeps the machine to an authorized software list: while enforcement
is on, a program may run, and a new program may stay on a fixed drive, only
if its SHA-1 checksum stands on the list; anything else is stopped at start
or moved to quarantine. An agent links the machine to a management server
for registration, status, inventory, list synchronization and patch
deployment, and a desktop program lets members of the group kelvara edit and
enforce the list, restore quarantined files and see the protection status.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "debconf (>= 0.5) | debconf-2.0, init-system-helpers (>= 1.54~), passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/config ${CMAKE_CURRENT_LIST_DIR}/templates
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
