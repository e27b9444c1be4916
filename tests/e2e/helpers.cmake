# The CLI test runs the built program.
if(TARGET portlyn-cli)
  add_dependencies(${target} portlyn-cli)
endif()
