# The lock analysis of the clang tree: every library under src/ and the program are compiled by
# clang with -Wthread-safety and -Wthread-safety-beta (the declared lock orders) as errors (set for
# every clang build), whether or not a fuzz target links them; the fuzz targets link most of them,
# so this adds little to their build.
# Target: lock_analysis.
add_custom_target(lock_analysis)
foreach(layer ${LYR_LAYERS})
  add_dependencies(lock_analysis lyr_${layer})
endforeach()
if(TARGET lyr-client)
  add_dependencies(lock_analysis lyr-client)
endif()
