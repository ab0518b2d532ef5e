# Window tests (offscreen Qt).
vt_test(stdout_routing_test LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stdout_routing_test.cpp
  LIBS vt_gui)
vt_test(ui_utils_test LABEL gui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_utils_test.cpp
  LIBS vt_gui Qt6::Test)
vt_test(shell_test LABEL gui OWN_MAIN TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp
  LIBS vt_gui Qt6::Test)
vt_test(shell_e2e_test LABEL e2e OWN_MAIN TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test.cpp
  LIBS vt_gui vt_test_support Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen)
vt_test(shell_main_test LABEL gui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_main_test.cpp
  LIBS vt_gui)
