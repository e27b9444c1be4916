# Stand-in clients of two versions and one that ends at once, and the updater.
foreach(version 1.2.3 1.2.4 broken)
  add_executable(fake_client_${version} ${CMAKE_CURRENT_SOURCE_DIR}/updater/fake/fake_client.cc)
  target_compile_definitions(fake_client_${version} PRIVATE FAKE_VERSION="${version}")
  add_dependencies(${target} fake_client_${version})
endforeach()
add_dependencies(${target} portlyn-updater)
target_link_libraries(${target} PRIVATE portlyn_updater_lib)
