# The set-up test builds the application over a temporary data folder with the util tests' helper.
target_sources(lib_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)

# The application without its window, which the agent's end-to-end test starts, kills and starts
# again; the test drives the simulated exchange through the exchange tests' harness.
add_executable(headless_app ${CMAKE_CURRENT_LIST_DIR}/headless_app.cpp)
target_compile_options(headless_app PRIVATE ${VELTRANO_WARNINGS})
target_link_libraries(headless_app PRIVATE veltrano_core)
add_dependencies(lib_tests headless_app)
target_sources(lib_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../exchange/support/sim_exchange.cpp)
target_compile_definitions(lib_tests PRIVATE VELTRANO_HEADLESS_APP="$<TARGET_FILE:headless_app>")
# It runs inside a private D-Bus session with a keyring daemon and the fake browser.
add_test(NAME lib.agent_end_to_end
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/agent_end_to_end_test.sh $<TARGET_FILE:lib_tests>)
set_tests_properties(lib.agent_end_to_end PROPERTIES TIMEOUT 180 ENVIRONMENT "LANG=en_US.UTF-8")
