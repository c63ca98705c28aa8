# The installation package: a Debian package of every program, the agent's
# service unit, the desktop menu entry and the maintainer scripts that create
# the desktop users' group and register the agent's service.
set(KELVARA_INSTALL_DIR opt/Orvane/TallowmereAgent)
set(KELVARA_PACKAGE_PROGRAMS
  ostrel ostrelsvc brandel brandelgate brandelusb spawnmon Kelvara askuser kvsc ipconfig systeminfo)
foreach(program IN LISTS KELVARA_PACKAGE_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KELVARA_INSTALL_DIR})
  endif()
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ostrelsvc.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelvara.desktop DESTINATION usr/share/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvara)
set(CPACK_PACKAGE_FILE_NAME Kelvara)
set(CPACK_PACKAGE_VERSION 1.0.4)
set(CPACK_PACKAGE_CONTACT "Kelvara maintainers <maintainers@kelvara.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Application allowlisting with a management agent")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
