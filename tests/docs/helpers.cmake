# The manual pages are rendered by the build; the test reads the CLI's command tables.
add_dependencies(${target} man_pages)
target_link_libraries(${target} PRIVATE portlyn_cli)
