# The index code: the .NDX B-tree file (trellis_dbase_ndx) and the i4 calls,
# which are built into trellis_dbase itself (DBASE_INDEX_SOURCES) because
# they and the table code call each other.
add_library(trellis_dbase_ndx STATIC ndx.cc)
target_include_directories(trellis_dbase_ndx PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trellis_dbase_ndx PUBLIC trellis_dbase_io)
set(DBASE_INDEX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/i4.cc)

if(TRELLIS_TESTS)
  add_executable(dbase_ndx_test ndx_test.cc)
  target_link_libraries(dbase_ndx_test trellis_dbase_ndx GTest::gtest_main)
  gtest_discover_tests(dbase_ndx_test)
endif()

if(TRELLIS_TESTS)
  add_executable(dbase_i4_test i4_test.cc)
  target_link_libraries(dbase_i4_test trellis_dbase GTest::gtest_main)
  gtest_discover_tests(dbase_i4_test)
endif()
