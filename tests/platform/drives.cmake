kelvara_add_test(drives_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/drives_test.cpp LIBS kelvara_platform)
