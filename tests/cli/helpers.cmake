# The CLI test runs the built program and drives its front end directly.
if(TARGET portlyn-cli)
  add_dependencies(${target} portlyn-cli)
endif()
target_sources(${target} PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cli/cli_front_end.cc
  ${PROJECT_SOURCE_DIR}/src/cli/output.cc)
