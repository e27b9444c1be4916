# The tests drive the client through portlyn-cli's command table.
target_link_libraries(${target} PRIVATE portlyn_cli)
