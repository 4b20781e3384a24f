# The index code: the .NDX B-tree file (trellis_dbase_ndx) and the i4 calls,
# which are built into trellis_dbase itself (DBASE_INDEX_SOURCES) because
# they and the table code call each other.
add_library(trellis_dbase_ndx STATIC ndx.cc page_cache.cc)
target_include_directories(trellis_dbase_ndx PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trellis_dbase_ndx PUBLIC trellis_dbase_io)
set(DBASE_INDEX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/i4.cc)

if(TRELLIS_TESTS)
  trellis_add_test(dbase_ndx_test SOURCES ndx_test.cc LIBS trellis_dbase_ndx)
  trellis_add_test(dbase_i4_test SOURCES i4_test.cc LIBS trellis_dbase)
endif()
