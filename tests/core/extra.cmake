# The core's tests drive the simulated exchange through the exchange tests' harness, and run their
# sign-in against a real keyring daemon (and once with no Secret Service) through the keyring
# script of the sign-in tests.
target_sources(core_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../exchange/support/sim_exchange.cpp)
add_test(NAME core.system_keyring
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../sign_in/system_keyring_test.sh $<TARGET_FILE:core_tests>
          "CoreKeyring.*" "CoreWithoutKeyring.*")
set_tests_properties(core.system_keyring PROPERTIES TIMEOUT 180 ENVIRONMENT "LANG=en_US.UTF-8")
