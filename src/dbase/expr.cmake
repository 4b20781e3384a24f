# The key-expression evaluator: compiles a dBASE key expression against a
# table's fields and computes index keys. Depends on nothing else of ours.
add_library(trellis_dbase_expr STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/expr_value.cc ${CMAKE_CURRENT_SOURCE_DIR}/expr_parse.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/expr_eval.cc)
target_include_directories(trellis_dbase_expr PUBLIC ${PROJECT_SOURCE_DIR}/src)

if(TRELLIS_TESTS)
  add_executable(trellis_dbase_expr_tests ${CMAKE_CURRENT_SOURCE_DIR}/expr_test.cc)
  target_link_libraries(trellis_dbase_expr_tests trellis_dbase_expr GTest::gtest_main)
  gtest_discover_tests(trellis_dbase_expr_tests)
endif()
