# A refused configuration as the user meets it: the real executable, its standard error, its exit
# status and what it leaves behind.
add_test(NAME config.refused_start_exits_2
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exit_status_test.sh $<TARGET_FILE:veltrano>)
set_tests_properties(config.refused_start_exits_2 PROPERTIES TIMEOUT 120)
