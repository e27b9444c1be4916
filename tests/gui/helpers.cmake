# The widget tests drive the real window offscreen.
target_link_libraries(${target} PRIVATE portlyn_gui Qt6::Test)
find_package(Qt6 REQUIRED COMPONENTS Test)
# The signal test runs the built program.
if(TARGET portlyn)
  add_dependencies(${target} portlyn)
endif()
