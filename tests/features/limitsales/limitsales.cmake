# The limited-time price cut: pure parts (unit) and whole runs in a real
# headless Chromium against the fake back office (e2e).
set(vt_ls_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET vt_limitsales AND TARGET vt_test_xlsx)
  vt_test(limitsales_unit_test LABEL unit
    SOURCES ${vt_ls_dir}/limitsales_unit_test.cpp
    LIBS vt_limitsales vt_test_xlsx)
endif()
if(TARGET vt_limitsales AND TARGET vt_test_support AND TARGET vt_test_xlsx)
  vt_test(limitsales_e2e_test LABEL e2e
    SOURCES ${vt_ls_dir}/limitsales_e2e_test.cpp ${vt_ls_dir}/fake_limitsales.cpp
    LIBS vt_limitsales vt_test_support vt_test_xlsx TIMEOUT 180)
endif()
