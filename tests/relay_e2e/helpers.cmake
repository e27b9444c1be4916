# The tests drive the client through portlyn-cli's command table.
target_sources(${target} PRIVATE
  ${PROJECT_SOURCE_DIR}/src/cli/cli_front_end.cc
  ${PROJECT_SOURCE_DIR}/src/cli/commands.cc
  ${PROJECT_SOURCE_DIR}/src/cli/control_commands.cc
  ${PROJECT_SOURCE_DIR}/src/cli/editor_commands.cc
  ${PROJECT_SOURCE_DIR}/src/cli/mapping_commands.cc
  ${PROJECT_SOURCE_DIR}/src/cli/output.cc
  ${PROJECT_SOURCE_DIR}/src/cli/relay_commands.cc)
