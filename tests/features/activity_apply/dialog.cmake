# The activity dialog (Qt, offscreen).
vt_test(activity_dialog_test LABEL gui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialog_test.cpp
  LIBS vt_gui Qt6::Test)

# Its loader against the fake back office in a headless Chromium.
if(TARGET vt_test_support)
  vt_test(activity_dialog_e2e_test LABEL e2e OWN_MAIN TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialog_e2e_test.cpp
    LIBS vt_gui Qt6::Test vt_test_support
    ENV QT_QPA_PLATFORM=offscreen)
endif()

# The whole road from a shop tab's button, with the engine's fake platform.
if(TARGET vt_fake_activity)
  vt_test(activity_dialog_shop_e2e_test LABEL e2e OWN_MAIN TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialog_shop_e2e_test.cpp
    LIBS vt_gui Qt6::Test vt_fake_activity
    ENV QT_QPA_PLATFORM=offscreen)
endif()
