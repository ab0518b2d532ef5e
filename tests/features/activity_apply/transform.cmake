vt_test(transform_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transform_test.cpp
  LIBS vt_transform vt_xlsx_testkit vt_platform)
