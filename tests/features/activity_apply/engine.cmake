# The batch application engine: platform calls and the run.
set(vt_engine_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET vt_activity AND TARGET vt_test_support AND TARGET vt_test_xlsx)
  add_library(vt_fake_activity STATIC ${vt_engine_dir}/fake_activity_api.cpp)
  target_include_directories(vt_fake_activity PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vt_fake_activity PUBLIC vt_test_support vt_test_xlsx vt_util)
  vt_warnings(vt_fake_activity)

  vt_test(api_unit_test LABEL unit
    SOURCES ${vt_engine_dir}/api_feed_test.cpp ${vt_engine_dir}/api_retry_test.cpp
    LIBS vt_activity vt_fake_activity)
  vt_test(runner_lines_test LABEL unit
    SOURCES ${vt_engine_dir}/runner_lines_test.cpp
    LIBS vt_activity vt_fake_activity)
  vt_test(api_e2e_test LABEL e2e
    SOURCES ${vt_engine_dir}/api_e2e_test.cpp
    LIBS vt_activity vt_fake_activity vt_core TIMEOUT 180)
  vt_test(runner_e2e_test LABEL e2e
    SOURCES ${vt_engine_dir}/runner_e2e_test.cpp
    LIBS vt_activity vt_fake_activity vt_core TIMEOUT 180)
endif()
