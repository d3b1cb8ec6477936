# The temperature control worker. It drives the fans through the registry's fan nodes
# (FansNode, FanNode), so unlike the other workers it links registry_nodes.
add_library(modules_temperature_control STATIC ${CMAKE_CURRENT_LIST_DIR}/temperature_control.cpp
                                               ${CMAKE_CURRENT_LIST_DIR}/fan_table.cpp)
target_link_libraries(
    modules_temperature_control PUBLIC modules_frame registry_nodes platform_bmc platform_icfg
                                       platform_mci platform_istd PRIVATE modules_action_events
                                                                          modules_reading_history)
