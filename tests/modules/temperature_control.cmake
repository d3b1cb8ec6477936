# The temperature control on a simulated rack, with the registry's fan nodes.
talvor_add_test(
    temperature_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/temperature_control_test.cpp LIBS
    modules_temperature_control platform_bmc_sim platform_iapp test_fakes)
# The fan table on its own, without a rack.
talvor_add_test(fan_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fan_table_test.cpp LIBS
                modules_temperature_control)
