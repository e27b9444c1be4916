# The CLI tests run the built program, and drive its front end and commands directly.
if(TARGET portlyn-cli)
  add_dependencies(${target} portlyn-cli)
endif()
target_link_libraries(${target} PRIVATE portlyn_cli)
