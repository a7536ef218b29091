# The agent tests share the temporary-folder helper of the util tests.
target_sources(agent_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
# The workflow file tests kill a writer at each system call with the Make store's harness.
target_sources(agent_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../lane_b/support/kill_points.cpp)
