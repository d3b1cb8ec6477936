# The sensor monitor on a small simulated rack.
talvor_add_test(
    monitor_test
    SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/monitor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitor_log_test.cpp
    LIBS
    modules_monitor
    platform_bmc_sim
    platform_iapp
    platform_mci
    test_fakes)
