# The widget tests drive the real window offscreen.
target_link_libraries(${target} PRIVATE portlyn_gui Qt6::Test)
find_package(Qt6 REQUIRED COMPONENTS Test)
