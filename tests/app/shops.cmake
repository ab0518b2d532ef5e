# Adding and deleting shops, reading the shop's identity, the version check.
# The non-Qt parts are compiled into the unit and end-to-end tests directly,
# so those tests need no window library.
set(vt_shops_core_srcs
  ${PROJECT_SOURCE_DIR}/src/app/updater.cpp
  ${PROJECT_SOURCE_DIR}/src/app/shop_info.cpp
  ${PROJECT_SOURCE_DIR}/src/app/shop_workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_shop_home.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shops_main.cpp)

# Their own main points HOME, APPDATA, LOCALAPPDATA and TMPDIR at a fresh
# temporary folder before the folders are first worked out.
vt_test(shops_unit_test LABEL unit OWN_MAIN
  SOURCES ${vt_shops_core_srcs} ${CMAKE_CURRENT_LIST_DIR}/shops_unit_test.cpp
  LIBS vt_core vt_test_support)

# A real Chromium: headless for the page read; the product's own browser
# start (a window, so it needs a display: xvfb-run) for adding and deleting.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/shops_e2e_test.cpp)
  vt_test(shops_e2e_test LABEL e2e OWN_MAIN TIMEOUT 300
    SOURCES ${vt_shops_core_srcs} ${CMAKE_CURRENT_LIST_DIR}/shops_e2e_test.cpp
    LIBS vt_core vt_test_support)
endif()

# The shop view's add and delete roads and the update button (offscreen).
if(TARGET vt_gui)
  vt_test(shops_gui_test LABEL gui OWN_MAIN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shops_gui_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_shop_home.cpp
    LIBS vt_gui vt_test_support Qt6::Test)
endif()
