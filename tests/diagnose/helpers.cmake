# The version check's tests start the updater program of the build.
if(TARGET portlyn-updater)
  add_dependencies(${target} portlyn-updater)
endif()
if(TARGET portlyn-cli)
  add_dependencies(${target} portlyn-cli)
endif()
