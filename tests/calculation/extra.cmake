# The calculation tests share the temporary-folder helper of the util tests.
target_sources(calculation_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
# The hostile probes and the self-check run in a network namespace of their own with only loopback
# up, once as the user running the tests and once as an unprivileged user.
add_test(NAME calculation.fence
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/isolated_test.sh $<TARGET_FILE:calculation_tests> same)
add_test(NAME calculation.fence_unprivileged
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/isolated_test.sh $<TARGET_FILE:calculation_tests> nobody)
set_tests_properties(calculation.fence calculation.fence_unprivileged PROPERTIES
  TIMEOUT 300 ENVIRONMENT "LANG=en_US.UTF-8" SKIP_RETURN_CODE 77)
