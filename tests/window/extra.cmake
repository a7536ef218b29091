# Whole-application tests under a virtual X server.
find_package(X11 REQUIRED)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(x11_probe ${CMAKE_CURRENT_LIST_DIR}/x11_probe.cpp)
target_compile_options(x11_probe PRIVATE ${VELTRANO_WARNINGS})
target_link_libraries(x11_probe PRIVATE X11::X11 X11::Xtst PkgConfig::GDK_PIXBUF)

add_executable(fake_notifications ${CMAKE_CURRENT_LIST_DIR}/fake_notifications.cpp)
target_compile_options(fake_notifications PRIVATE ${VELTRANO_WARNINGS})
target_link_libraries(fake_notifications PRIVATE PkgConfig::GTK)

add_executable(window_harness ${CMAKE_CURRENT_LIST_DIR}/window_harness.cpp)
target_compile_options(window_harness PRIVATE ${VELTRANO_WARNINGS})
target_link_libraries(window_harness PRIVATE veltrano_core)

add_test(NAME window.app_closes_cleanly
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/app_close_test.sh
          $<TARGET_FILE:veltrano> $<TARGET_FILE:x11_probe> ${CMAKE_BINARY_DIR}/window-artifacts/app_close)
add_test(NAME window.page_commands_and_events
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/page_bridge_test.sh $<TARGET_FILE:window_harness>
          $<TARGET_FILE:x11_probe>)
add_test(NAME window.quit_asks_about_live_quotes
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/quit_dialog_test.sh $<TARGET_FILE:window_harness>
          $<TARGET_FILE:x11_probe>)
add_test(NAME window.notifications_reach_the_desktop
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/notification_test.sh $<TARGET_FILE:window_harness>
          $<TARGET_FILE:x11_probe>
          $<TARGET_FILE:fake_notifications>)
add_test(NAME window.pushes_keep_no_memory
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/push_memory_test.sh $<TARGET_FILE:window_harness>
          $<TARGET_FILE:x11_probe>)
add_test(NAME window.virtual_display_keeps_its_clients
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/virtual_display_test.sh $<TARGET_FILE:x11_probe>)
set_tests_properties(window.app_closes_cleanly window.page_commands_and_events
  window.quit_asks_about_live_quotes window.notifications_reach_the_desktop
  window.pushes_keep_no_memory window.virtual_display_keeps_its_clients PROPERTIES
  TIMEOUT 180 ENVIRONMENT "LANG=en_US.UTF-8")

# The real executable against the simulated exchange, with a private Secret Service, the fake
# browser and the accessibility bus; each starts its own virtual X server and D-Bus session.
foreach(session sign_in_session reconnect_and_restore)
  add_test(NAME window.${session}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${session}_test.sh $<TARGET_FILE:veltrano>
            $<TARGET_FILE:x11_probe> ${CMAKE_BINARY_DIR}/window-artifacts/${session})
  set_tests_properties(window.${session} PROPERTIES TIMEOUT 240 ENVIRONMENT "LANG=en_US.UTF-8")
endforeach()

# The updater end to end: the harness runs from a copy against the release peer, installs a signed
# release over itself and becomes it.
add_executable(release_probe ${CMAKE_CURRENT_LIST_DIR}/release_probe.cpp)
target_compile_options(release_probe PRIVATE ${VELTRANO_WARNINGS})
add_test(NAME window.update_installs_and_restarts
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/update_test.sh $<TARGET_FILE:window_harness>
          $<TARGET_FILE:x11_probe> ${CMAKE_BINARY_DIR}/window-artifacts/update
          $<TARGET_FILE:release_probe>)
set_tests_properties(window.update_installs_and_restarts PROPERTIES TIMEOUT 300
  ENVIRONMENT "LANG=en_US.UTF-8")

# The Make lane in the real application, driven through the page's commands by the window harness
# against the simulated exchange: from configuration to settlement and quit in one run, and
# restarted on the same data and keyring.
foreach(session make_quit_anyway make_crash make_end_to_end)
  add_test(NAME window.${session}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${session}_test.sh $<TARGET_FILE:window_harness>
            $<TARGET_FILE:x11_probe> ${CMAKE_BINARY_DIR}/window-artifacts/${session})
  set_tests_properties(window.${session} PROPERTIES TIMEOUT 400 ENVIRONMENT "LANG=en_US.UTF-8")
endforeach()

# The product's screens in the real executable, clicked as a user clicks them, against the
# simulated exchange, with the stand-in agent programs first on its PATH:
# - agent_sheet_go_live: the sheet lane through the agent (connection, Markets, a refused and an
#   accepted plan, a review blocked by a lowered cap, the chats and a withdrawal);
# - take_lane: describe, bounds, request, a maker's quote, its exact confirmation and accept until
#   filled, and a draft staged by the user's CLI;
# - maker_risk_settings: live on BTC, the app monitor's recommended limits saved, the exchange's
#   size and fill limits saved and refused on a newer version, a loss limit confirmed, and the
#   account menu's portfolio link;
# - sheets_terminal: over a live BTC sheet, quotes, charts, a taker's fill to its settlement, and
#   the withdrawals;
# - make_lane: settings, a subscription the exchange confirms, a template policy (a bad edge
#   refused) and Go live; a routed request's exact quote approved, live and filled (listed under
#   Custom fills), another's withdrawn, and a third's review expired by the exchange's clock.
foreach(session agent_sheet_go_live take_lane maker_risk_settings sheets_terminal make_lane)
  add_test(NAME window.${session}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${session}_test.sh $<TARGET_FILE:veltrano>
            $<TARGET_FILE:x11_probe> ${CMAKE_BINARY_DIR}/window-artifacts/${session})
  set_tests_properties(window.${session} PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=en_US.UTF-8")
endforeach()
