# Folders, browser discovery and the shop registry.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/paths_test.cpp)
  vt_test(paths_test LABEL unit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paths_test.cpp LIBS vt_core)
endif()
# Its own main points HOME, APPDATA and LOCALAPPDATA at a fresh temporary
# folder before the folders are first worked out.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/shop_config_test.cpp)
  vt_test(shop_config_test LABEL unit OWN_MAIN SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shop_config_test.cpp
    LIBS vt_core)
endif()
