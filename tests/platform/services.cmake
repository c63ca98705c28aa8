# Service manager: a peer service program and kvsc.
add_executable(kelvara_svc_peer ${CMAKE_CURRENT_LIST_DIR}/svc_peer.cpp)
target_link_libraries(kelvara_svc_peer PRIVATE kelvara_platform)
set_target_properties(kelvara_svc_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

kelvara_add_test(services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp
  LIBS kelvara_platform)
add_dependencies(services_test kelvara_svc_peer kvsc)
