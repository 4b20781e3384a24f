# The key-expression evaluator.
add_library(trellis_dbase_expr INTERFACE)
target_include_directories(trellis_dbase_expr INTERFACE ${PROJECT_SOURCE_DIR}/src)
