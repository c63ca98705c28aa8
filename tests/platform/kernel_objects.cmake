# Kernel objects and processes: a peer program for the multi-process cases.
add_executable(kelvara_ko_peer ${CMAKE_CURRENT_LIST_DIR}/ko_peer.cpp)
target_link_libraries(kelvara_ko_peer PRIVATE kelvara_platform)
set_target_properties(kelvara_ko_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

kelvara_add_test(kernel_objects_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_objects_test.cpp
  LIBS kelvara_platform)
add_dependencies(kernel_objects_test kelvara_ko_peer)

kelvara_add_test(process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS kelvara_platform)
add_dependencies(process_test kelvara_ko_peer)
