# The .NDX B-tree file and the i4 calls (the index code).
add_library(trellis_dbase_ndx INTERFACE)
target_include_directories(trellis_dbase_ndx INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trellis_dbase_ndx INTERFACE trellis_dbase_io)
