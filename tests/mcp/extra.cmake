# The tool-server tests share the RFQ pricing fixture, the temporary-folder helper and the
# simulated exchange's launcher.
target_sources(mcp_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../rfq/support/pricing_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../exchange/support/sim_exchange.cpp)
# The whole road certifies the real calculation engine, whose self-check needs a network namespace
# of its own with only loopback up.
add_test(NAME mcp.road COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../support/isolated_network.sh $<TARGET_FILE:mcp_tests> "Road*")
set_tests_properties(mcp.road PROPERTIES TIMEOUT 300 ENVIRONMENT "LANG=en_US.UTF-8" SKIP_RETURN_CODE 77)
