# The lock analysis of the clang tree: every source under src/ compiled for its diagnostics only
# (cmake/syntax_only_launcher.sh), with the flags of its library and clang's -Wthread-safety as
# errors, whether or not a fuzz target links the library. Target: lock_analysis.

# What `target` links besides the project's libraries that need building, also through them.
function(lyr_third_party_libraries target out)
  set(result "")
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(NOT libraries)
    set(libraries "")
  endif()
  foreach(library ${libraries})
    set(type "")
    if(TARGET ${library})
      get_target_property(type ${library} TYPE)
    endif()
    if(library MATCHES "^lyr_" AND type STREQUAL "STATIC_LIBRARY")
      lyr_third_party_libraries(${library} indirect)
      list(APPEND result ${indirect})
    else()
      list(APPEND result ${library})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

add_custom_target(lock_analysis)
foreach(layer ${LYR_LAYERS})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp)
  set(target lyr_${layer}_lock_analysis)
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${sources})
  # The library's own flags, without building it or the project's libraries it links.
  lyr_third_party_libraries(lyr_${layer} libraries)
  target_link_libraries(${target} PRIVATE ${libraries})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${LYR_GENERATED_DIR})
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:lyr_${layer},COMPILE_DEFINITIONS>)
  set_target_properties(${target} PROPERTIES
    CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax_only_launcher.sh)
  add_dependencies(lock_analysis ${target})
endforeach()
