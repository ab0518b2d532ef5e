# The activity dialog (Qt, offscreen).
vt_test(activity_dialog_test LABEL gui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialog_test.cpp
  LIBS vt_gui Qt6::Test)
