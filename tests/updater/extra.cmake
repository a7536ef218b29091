# The installation tests sign a real core in against the simulated exchange through the exchange
# tests' harness.
target_sources(updater_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../exchange/support/sim_exchange.cpp)
# The temporary folders are those of the util tests' helper.
target_sources(updater_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
# A program that restarts itself as the updater does, with children of its own.
add_executable(restart_fixture ${CMAKE_CURRENT_LIST_DIR}/restart_fixture.cpp)
target_compile_options(restart_fixture PRIVATE ${VELTRANO_WARNINGS})
target_link_libraries(restart_fixture PRIVATE veltrano_core)
add_dependencies(updater_tests restart_fixture)
target_compile_definitions(updater_tests PRIVATE VELTRANO_RESTART_FIXTURE="$<TARGET_FILE:restart_fixture>")
