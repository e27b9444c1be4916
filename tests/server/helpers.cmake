# The binary test runs the built program.
if(TARGET portlyn-server)
  add_dependencies(${target} portlyn-server)
endif()
# The crowds open thousands of loopback connections: alone, their ports never meet a
# public port another test's mapping draws at random.
set(serial_tests "*Crowd*:IdleDeadlineTest.*")
