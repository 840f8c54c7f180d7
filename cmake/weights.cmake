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
add_library(korvex_weights STATIC
  ${KORVEX_WEIGHTS_DIR}/catalogue_blobs.S
  ${KORVEX_WEIGHTS_DIR}/catalogue_table.cpp)
target_include_directories(korvex_weights PRIVATE ${PROJECT_SOURCE_DIR}/src)
