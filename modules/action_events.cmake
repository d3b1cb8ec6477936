# What the workers do to the hardware, told as events and counted; and the boards' own items as
# last asked, which the power actions change.
add_library(modules_board_facts STATIC ${CMAKE_CURRENT_LIST_DIR}/board_facts.cpp)
target_link_libraries(modules_board_facts PUBLIC platform_bmc)
add_library(modules_action_events STATIC ${CMAKE_CURRENT_LIST_DIR}/action_events.cpp)
target_link_libraries(modules_action_events PUBLIC platform_bmc platform_mci
                      PRIVATE platform_metrics platform_istd registry_paths modules_board_facts)
