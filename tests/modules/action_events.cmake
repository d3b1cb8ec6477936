# Tests of the action events.
talvor_add_test(action_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/action_events_test.cpp LIBS
                modules_action_events platform_bmc_sim platform_mci platform_metrics)
