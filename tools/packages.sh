# The Debian packages trellis needs, in one place. Sourced by
# tools/lib/setup.sh (and so by tools/demo.sh, tools/test.sh and .ci/run);
# change a list here and every script follows.

# To build the program (tools/demo.sh).
trellis_packages_build=(cmake make g++)

# To build and run the tests (tools/test.sh): GoogleTest, and the two
# independent dBASE readers that check the files we write.
trellis_packages_tests=(libgtest-dev python3 python3-dbfread perl libdbd-xbase-perl)

# CI's steps beyond the tests (.ci/run): clang and its runtime for the
# sanitizer fuzzing build, clang-format for the format check.
trellis_packages_ci=(clang libclang-rt-14-dev clang-format)

# The benchmarks, run by hand: GNU time for the peak memory of each run,
# and the shapelib peer's library (bench_shp is built when it is found).
trellis_packages_bench=(time libshp-dev)
