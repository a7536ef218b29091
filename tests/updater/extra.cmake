# The installation tests sign a real core in against the simulated exchange through the exchange
# tests' harness.
target_sources(updater_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../exchange/support/sim_exchange.cpp)
