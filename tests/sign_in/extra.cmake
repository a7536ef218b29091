# The system keyring tests need a private D-Bus session with a keyring daemon.
add_test(NAME sign_in.system_keyring
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/system_keyring_test.sh $<TARGET_FILE:sign_in_tests>)
set_tests_properties(sign_in.system_keyring PROPERTIES TIMEOUT 120 ENVIRONMENT "LANG=en_US.UTF-8")
