# The installation tests sign a real core in against the simulated exchange through the exchange
# tests' harness.
target_sources(updater_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../exchange/support/sim_exchange.cpp)
# The temporary folders are those of the util tests' helper.
target_sources(updater_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
