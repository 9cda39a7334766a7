# GCC 12 at -O2/-O3 reports table literals of std::vector and std::string, vector appends and
# string concatenation inside the standard library as maybe uninitialized, out of bounds,
# overlapping or overflowing: known false positives of that compiler's inlined standard library,
# seen only in the tests and benchmarks, which build such tables. The daemon, the library and
# the tools build with these warnings on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  foreach(warning maybe-uninitialized array-bounds restrict stringop-overread stringop-overflow)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-${warning}>)
  endforeach()
endif()
