kelvara_add_test(file_use_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_use_test.cpp LIBS kelvara_platform)
