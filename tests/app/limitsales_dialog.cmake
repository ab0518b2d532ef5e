# The price cut's dialog offscreen, and its run adapter against the fake
# limited-sale calls in a headless Chromium.
vt_test(limitsales_dialog_test LABEL gui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/limitsales_dialog_test.cpp
  LIBS vt_gui Qt6::Test)
if(TARGET vt_test_support AND TARGET vt_test_xlsx)
  vt_test(limitsales_dialog_e2e_test LABEL e2e TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/limitsales_dialog_e2e_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/features/limitsales/fake_limitsales.cpp
    LIBS vt_gui vt_test_support vt_test_xlsx)
endif()
# The number reading and the ask wait that both parameter dialogs share.
vt_test(form_utils_test LABEL gui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/form_utils_test.cpp
  LIBS vt_gui)
