# The tool-server tests share the RFQ pricing fixture and the temporary-folder helper.
target_sources(mcp_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../rfq/support/pricing_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
