# The bench on an export the reader refuses: it ends with the reader's
# message and exit code 1 in each mode that reads one, never by an abort.
# cmake -DBENCH=<transform_bench> -DWORK=<scratch folder> -P refused_input_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/export.xlsx "not a workbook")
file(WRITE ${WORK}/template.xlsx "not a workbook")
foreach(mode run read)
  execute_process(COMMAND ${BENCH} ${mode} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "1")
    message(FATAL_ERROR "transform_bench ${mode} ended with '${rc}', not 1:\n${out}${err}")
  endif()
  if(NOT err MATCHES "transform_bench ${mode}: [^\n]*export\\.xlsx: not an XLSX workbook")
    message(FATAL_ERROR "transform_bench ${mode} did not give the reader's message:\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
