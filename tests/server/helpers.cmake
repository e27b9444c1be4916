# The binary test runs the built program.
if(TARGET portlyn-server)
  add_dependencies(${target} portlyn-server)
endif()
