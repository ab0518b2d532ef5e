# The WebSocket layer against a real Chromium's DevTools endpoint.
vt_test(websocket_test LABEL e2e SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/websocket_test.cpp
  LIBS vt_net vt_test_support TIMEOUT 120)
