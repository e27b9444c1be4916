# Stand-in clients of two versions and one that ends at once, and the updater.
foreach(version 1.2.3 1.2.4 broken)
  add_executable(fake_client_${version} ${CMAKE_CURRENT_SOURCE_DIR}/updater/fake/fake_client.cc)
  target_compile_definitions(fake_client_${version} PRIVATE FAKE_VERSION="${version}")
  add_dependencies(${target} fake_client_${version})
endforeach()
add_dependencies(${target} portlyn-updater portlyn-cli)
target_link_libraries(${target} PRIVATE portlyn_updater_lib)

# The real front ends built to report the next version: the build the service serves.
# Their own copy of app_version.cc defines the version text, so the library's copy is
# never taken from the archive.
set(next_version 1.2.4)
add_executable(portlyn-cli-next ${PROJECT_SOURCE_DIR}/src/cli/main.cc
               ${PROJECT_SOURCE_DIR}/src/app/app_version.cc)
target_compile_definitions(portlyn-cli-next PRIVATE PORTLYN_APP_VERSION="${next_version}")
target_link_libraries(portlyn-cli-next PRIVATE portlyn_cli)
add_dependencies(${target} portlyn-cli-next)
target_compile_definitions(${target} PRIVATE PORTLYN_NEXT_VERSION="${next_version}")

if(TARGET portlyn_gui)
  add_executable(portlyn-next ${PROJECT_SOURCE_DIR}/src/gui/main.cc
                 ${PROJECT_SOURCE_DIR}/src/app/app_version.cc)
  target_compile_definitions(portlyn-next PRIVATE PORTLYN_APP_VERSION="${next_version}")
  target_link_libraries(portlyn-next PRIVATE portlyn_gui)
  # The desktop program as it is, with a remote control on its standard streams.
  add_executable(portlyn-remote ${PROJECT_SOURCE_DIR}/src/gui/main.cc
                 ${CMAKE_CURRENT_SOURCE_DIR}/updater/driver/window_remote.cc)
  target_link_libraries(portlyn-remote PRIVATE portlyn_gui)
  add_dependencies(${target} portlyn-next portlyn-remote)
  # The updater's own window, drawn for the screenshots.
  target_link_libraries(${target} PRIVATE portlyn_updater_window)
  target_compile_definitions(${target} PRIVATE PORTLYN_TEST_WINDOW=1)
endif()
