kelvara_add_bench(slot_roundtrip_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_roundtrip.cpp
  LIBS kelvara_platform)
