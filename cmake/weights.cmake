# The weight catalogue is a build input: committed trained files under models/
# are checked against the manifest, every catalogue entry without one gets a
# deterministic untrained file in the build tree, and all of them are embedded
# in the read-only data with .incbin (no compile time per megabyte).

set(KORVEX_WEIGHTS_DIR ${CMAKE_BINARY_DIR}/weights)
file(GLOB_RECURSE KORVEX_COMMITTED_WEIGHTS ${PROJECT_SOURCE_DIR}/models/*.safetensors)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tools/build_weights.py
  ${PROJECT_SOURCE_DIR}/models/catalogue.json
  ${PROJECT_SOURCE_DIR}/models/manifest.json
  ${KORVEX_COMMITTED_WEIGHTS})

execute_process(
  COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/build_weights.py
          --models ${PROJECT_SOURCE_DIR}/models --out ${KORVEX_WEIGHTS_DIR}
  RESULT_VARIABLE weights_result
  OUTPUT_VARIABLE weights_output
  ERROR_VARIABLE weights_error)
if(NOT weights_result EQUAL 0)
  message(FATAL_ERROR "Weight catalogue check failed:\n${weights_output}${weights_error}")
endif()
message(STATUS "Weight catalogue:\n${weights_output}")

# The assembler reads the blobs itself, so it must rerun when one changes.
file(STRINGS ${KORVEX_WEIGHTS_DIR}/blob_files.txt KORVEX_BLOB_FILES)
set_source_files_properties(${KORVEX_WEIGHTS_DIR}/catalogue_blobs.S
  PROPERTIES OBJECT_DEPENDS "${KORVEX_BLOB_FILES}")
# Built only for a target that embeds it.
add_library(korvex_weights STATIC EXCLUDE_FROM_ALL
  ${KORVEX_WEIGHTS_DIR}/catalogue_blobs.S
  ${KORVEX_WEIGHTS_DIR}/catalogue_table.cpp)
target_include_directories(korvex_weights PRIVATE ${PROJECT_SOURCE_DIR}/src)

# The catalogue is some 100 MB. The module embeds it, but the tests,
# benchmarks and training probes of one build (a dozen programs, three builds
# in a CI run) share one copy in a shared library instead of carrying their
# own: with static copies a run's build trees need several gigabytes of disk.
# A target opts into the embedded copy with the property KORVEX_EMBED_WEIGHTS.
if(KORVEX_BUILD_TESTS OR KORVEX_BUILD_TRAINING_PROBE)
  add_library(korvex_weights_shared SHARED
    ${KORVEX_WEIGHTS_DIR}/catalogue_blobs.S
    ${KORVEX_WEIGHTS_DIR}/catalogue_table.cpp)
  target_include_directories(korvex_weights_shared PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(korvex_weights_shared PROPERTIES CXX_VISIBILITY_PRESET default)
  set(KORVEX_WEIGHTS_LINK
    "$<IF:$<BOOL:$<TARGET_PROPERTY:KORVEX_EMBED_WEIGHTS>>,korvex_weights,korvex_weights_shared>")
else()
  set(KORVEX_WEIGHTS_LINK korvex_weights)
endif()
