# Browser control against a real Chromium and the fake back office.
set(vt_browser_libs vt_core vt_test_support)
vt_test(cdp_client_test LABEL e2e SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cdp_client_test.cpp
  LIBS ${vt_browser_libs} TIMEOUT 120)
vt_test(login_test LABEL e2e SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/login_test.cpp
  LIBS ${vt_browser_libs} TIMEOUT 180)
vt_test(chrome_manager_unit_test LABEL unit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chrome_manager_unit_test.cpp
  LIBS vt_core)
vt_test(chrome_manager_test LABEL e2e SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chrome_manager_test.cpp
  LIBS ${vt_browser_libs} TIMEOUT 120)
# Needs an X display (xvfb-run -a ctest); skips with a message without one.
vt_test(chrome_manager_launch_test LABEL e2e SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chrome_manager_launch_test.cpp
  LIBS ${vt_browser_libs} TIMEOUT 120)
# The DevTools client against a scripted peer: replies a browser never sends.
vt_test(cdp_client_unit_test LABEL unit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cdp_client_unit_test.cpp
  LIBS vt_core vt_fake_devtools)
