# The chaos suite runs the built client and service as processes of their own.
add_dependencies(${target} portlyn-cli portlyn-server)
