kelvara_add_test(proc_stat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_stat_test.cpp LIBS kelvara_platform)
